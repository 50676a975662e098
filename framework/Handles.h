// Owners of system handles: each closes the handle it holds when it goes, on
// every path, unless the handle was given up with Release or closed with Close.
#pragma once

#include <windows.h>

namespace kestrin {

template <class Traits> class TOwnedHandle {
public:
  using Handle = typename Traits::Handle;

  explicit TOwnedHandle(Handle handle) noexcept : handle_(handle) {}
  ~TOwnedHandle() {
    if (!Empty())
      Traits::Close(handle_);
  }
  TOwnedHandle(const TOwnedHandle &) = delete;
  TOwnedHandle &operator=(const TOwnedHandle &) = delete;

  Handle Get() const noexcept { return handle_; }
  bool Empty() const noexcept { return Traits::IsEmpty(handle_); }
  // Gives the handle to the caller, who closes it from now on.
  Handle Release() noexcept {
    const Handle handle = handle_;
    handle_ = Traits::None();
    return handle;
  }
  // Closes the handle now; false when the system refused (its last error
  // tells why). The owner holds nothing afterwards either way.
  bool Close() noexcept {
    const Handle handle = Release();
    return Traits::IsEmpty(handle) || Traits::Close(handle);
  }
  // Closes the handle held (its result is lost) and takes Handle instead.
  void Reset(Handle handle) noexcept {
    Close();
    handle_ = handle;
  }

private:
  Handle handle_;
};

// A kernel object handle; null and INVALID_HANDLE_VALUE both mean none.
struct TKernelHandleTraits {
  using Handle = HANDLE;
  static HANDLE None() noexcept { return nullptr; }
  static bool IsEmpty(HANDLE handle) noexcept {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
  }
  static bool Close(HANDLE handle) noexcept { return CloseHandle(handle) != FALSE; }
};
using TKernelHandle = TOwnedHandle<TKernelHandleTraits>;

// A menu that no window owns.
struct TMenuHandleTraits {
  using Handle = HMENU;
  static HMENU None() noexcept { return nullptr; }
  static bool IsEmpty(HMENU menu) noexcept { return menu == nullptr; }
  static bool Close(HMENU menu) noexcept { return DestroyMenu(menu) != FALSE; }
};
using TMenuHandle = TOwnedHandle<TMenuHandleTraits>;

// A movable global memory block not yet handed to the system (the clipboard
// owns a block once SetClipboardData took it: Release it then).
struct TGlobalMemoryTraits {
  using Handle = HGLOBAL;
  static HGLOBAL None() noexcept { return nullptr; }
  static bool IsEmpty(HGLOBAL memory) noexcept { return memory == nullptr; }
  static bool Close(HGLOBAL memory) noexcept { return GlobalFree(memory) == nullptr; }
};
using TGlobalMemory = TOwnedHandle<TGlobalMemoryTraits>;

// A GDI object (font, brush, pen, bitmap) that no device context has
// selected.
template <class GdiHandle> struct TGdiObjectTraits {
  using Handle = GdiHandle;
  static GdiHandle None() noexcept { return nullptr; }
  static bool IsEmpty(GdiHandle object) noexcept { return object == nullptr; }
  static bool Close(GdiHandle object) noexcept { return DeleteObject(object) != FALSE; }
};
template <class GdiHandle> using TGdiObject = TOwnedHandle<TGdiObjectTraits<GdiHandle>>;

// A module this library loaded with LoadLibrary.
struct TModuleTraits {
  using Handle = HMODULE;
  static HMODULE None() noexcept { return nullptr; }
  static bool IsEmpty(HMODULE module) noexcept { return module == nullptr; }
  static bool Close(HMODULE module) noexcept { return FreeLibrary(module) != FALSE; }
};
using TLoadedModule = TOwnedHandle<TModuleTraits>;

} // namespace kestrin
