// Owners of system handles: each closes the handle it holds when it goes, on
// every path, unless the handle was given up with Release or closed with Close.
// An owner moves (the one moved from holds nothing) and never copies. Every
// Close of the traits below is noexcept, so an owner can sit in a container or
// a global and its destructor never throws.
#pragma once

#include <windows.h>

namespace kestrin {

template <class Traits> class TOwnedHandle {
public:
  using Handle = typename Traits::Handle;

  constexpr TOwnedHandle() noexcept : handle_(Traits::None()) {}
  explicit constexpr TOwnedHandle(Handle handle) noexcept : handle_(handle) {}
  ~TOwnedHandle() {
    if (!Empty())
      Traits::Close(handle_);
  }
  TOwnedHandle(const TOwnedHandle &) = delete;
  TOwnedHandle &operator=(const TOwnedHandle &) = delete;
  TOwnedHandle(TOwnedHandle &&other) noexcept : handle_(other.Release()) {}
  TOwnedHandle &operator=(TOwnedHandle &&other) noexcept {
    if (this != &other)
      Reset(other.Release());
    return *this;
  }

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
  static constexpr HANDLE None() noexcept { return nullptr; }
  static bool IsEmpty(HANDLE handle) noexcept {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
  }
  static bool Close(HANDLE handle) noexcept { return CloseHandle(handle) != FALSE; }
};
using TKernelHandle = TOwnedHandle<TKernelHandleTraits>;

// A handle that is null when there is none, closed by a call that returns
// FALSE on failure.
template <class H, BOOL(WINAPI *CloseFn)(H)> struct TNullClosedTraits {
  using Handle = H;
  static constexpr H None() noexcept { return nullptr; }
  static bool IsEmpty(H handle) noexcept { return handle == nullptr; }
  static bool Close(H handle) noexcept { return CloseFn(handle) != FALSE; }
};

// A menu that no window owns.
using TMenuHandle = TOwnedHandle<TNullClosedTraits<HMENU, &DestroyMenu>>;

// A movable global memory block not yet handed to the system (the clipboard
// owns a block once SetClipboardData took it: Release it then).
struct TGlobalMemoryTraits {
  using Handle = HGLOBAL;
  static constexpr HGLOBAL None() noexcept { return nullptr; }
  static bool IsEmpty(HGLOBAL memory) noexcept { return memory == nullptr; }
  static bool Close(HGLOBAL memory) noexcept { return GlobalFree(memory) == nullptr; }
};
using TGlobalMemory = TOwnedHandle<TGlobalMemoryTraits>;

// A GDI object (font, brush, pen, bitmap) that no device context has
// selected.
template <class GdiHandle> struct TGdiObjectTraits {
  using Handle = GdiHandle;
  static constexpr GdiHandle None() noexcept { return nullptr; }
  static bool IsEmpty(GdiHandle object) noexcept { return object == nullptr; }
  static bool Close(GdiHandle object) noexcept { return DeleteObject(object) != FALSE; }
};
template <class GdiHandle> using TGdiObject = TOwnedHandle<TGdiObjectTraits<GdiHandle>>;

// A module this library loaded with LoadLibrary.
using TLoadedModule = TOwnedHandle<TNullClosedTraits<HMODULE, &FreeLibrary>>;

// A heap of HeapCreate.
using THeapHandle = TOwnedHandle<TNullClosedTraits<HANDLE, &HeapDestroy>>;

// A directory search of FindFirstFile.
struct TFindHandleTraits {
  using Handle = HANDLE;
  static HANDLE None() noexcept { return INVALID_HANDLE_VALUE; }
  static bool IsEmpty(HANDLE search) noexcept { return search == INVALID_HANDLE_VALUE; }
  static bool Close(HANDLE search) noexcept { return FindClose(search) != FALSE; }
};
using TFindHandle = TOwnedHandle<TFindHandleTraits>;

// A thread-local storage slot of TlsAlloc.
struct TTlsSlotTraits {
  using Handle = DWORD;
  static constexpr DWORD None() noexcept { return TLS_OUT_OF_INDEXES; }
  static bool IsEmpty(DWORD slot) noexcept { return slot == TLS_OUT_OF_INDEXES; }
  static bool Close(DWORD slot) noexcept { return TlsFree(slot) != FALSE; }
};
using TTlsSlot = TOwnedHandle<TTlsSlotTraits>;

} // namespace kestrin
