// Making the calling thread's windows unusable while a modal window or box is
// open: every visible, enabled top-level window of the thread is disabled and
// remembered, and exactly those are enabled again afterwards.
#pragma once

#include <windows.h>

#include <vector>

#include "framework/HostCall.h"

namespace kestrin {

// The calling thread's top-level windows, shown or not, in the system's order.
// Raises EOutOfMemory.
std::vector<HWND> ThreadTopLevelWindows();

class TTaskWindowList {
public:
  // Disables the thread's visible, enabled top-level windows except Except
  // (0: none excepted). Raises EOutOfMemory, or EHostException when a
  // window's procedure raises, with nothing left disabled.
  explicit TTaskWindowList(HWND except = nullptr);
  // Enables the remembered windows, unless Enable has done so already. May
  // raise a window procedure's EHostException as Enable does (never while
  // another exception leaves the scope): a list lives only as a local of the
  // function that shows a modal window, never in a container.
  ~TTaskWindowList() noexcept(false);
  TTaskWindowList(const TTaskWindowList &) = delete;
  TTaskWindowList &operator=(const TTaskWindowList &) = delete;

  // Enables the remembered windows that still exist; later calls do nothing.
  // Each window hears of it: when a window's procedure raises, the others
  // are enabled all the same, then EHostException goes on (see THostCleanup).
  void Enable();
  const std::vector<HWND> &Windows() const { return windows_; }

private:
  static void Abandon(void *self) noexcept;

  std::vector<HWND> windows_;
  THostCleanup cleanup_;
  TAbandonStep abandon_{&Abandon, this};
};

} // namespace kestrin
