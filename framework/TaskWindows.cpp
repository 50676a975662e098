// TTaskWindowList: the windows are collected first and disabled afterwards,
// so that a failed allocation inside the enumeration leaves nothing disabled.
#include "framework/TaskWindows.h"

#include "framework/Exceptions.h"
#include "framework/HostCall.h"

namespace kestrin {

namespace {

struct TCollect {
  std::vector<HWND> *windows;
  bool failed;
};

BOOL CALLBACK CollectWindow(HWND wnd, LPARAM param) {
  auto *collect = reinterpret_cast<TCollect *>(param);
  try {
    collect->windows->push_back(wnd);
    return TRUE;
  } catch (...) {
    collect->failed = true;
    return FALSE;
  }
}

} // namespace

std::vector<HWND> ThreadTopLevelWindows() {
  std::vector<HWND> windows;
  TCollect collect{&windows, false};
  EnumThreadWindows(GetCurrentThreadId(), CollectWindow, reinterpret_cast<LPARAM>(&collect));
  if (collect.failed)
    OutOfMemoryError();
  return windows;
}

TTaskWindowList::TTaskWindowList(HWND except) {
  for (HWND wnd : ThreadTopLevelWindows())
    if (wnd != except && IsWindowVisible(wnd) && IsWindowEnabled(wnd))
      windows_.push_back(wnd);
  // Disabling tells each window (WM_ENABLE): a host call. When one raises,
  // those disabled so far are enabled again before the exception goes on.
  try {
    CallHost([&] {
      for (HWND wnd : windows_)
        EnableWindow(wnd, FALSE);
    });
  } catch (...) {
    try {
      Enable();
    } catch (...) {
      // The first exception is the one that goes on.
    }
    throw;
  }
}

TTaskWindowList::~TTaskWindowList() noexcept(false) { Enable(); }

void TTaskWindowList::Abandon(void *self) noexcept {
  try {
    static_cast<TTaskWindowList *>(self)->Enable();
  } catch (...) {
    // A host's exception in a window's procedure stays there: the call
    // that enabled it is already being abandoned.
  }
}

void TTaskWindowList::Enable() {
  for (HWND wnd : windows_)
    cleanup_.Run([wnd] {
      if (IsWindow(wnd))
        EnableWindow(wnd, TRUE);
    });
  windows_.clear();
  cleanup_.Finish();
}

} // namespace kestrin
