// TTaskWindowList: the windows are collected first and disabled afterwards,
// so that a failed allocation inside the enumeration leaves nothing disabled.
#include "framework/TaskWindows.h"

#include "framework/Exceptions.h"

namespace kestrin {

namespace {

struct TCollect {
  HWND except;
  std::vector<HWND> *windows;
  bool failed;
};

BOOL CALLBACK CollectWindow(HWND wnd, LPARAM param) {
  auto *collect = reinterpret_cast<TCollect *>(param);
  if (wnd == collect->except || !IsWindowVisible(wnd) || !IsWindowEnabled(wnd))
    return TRUE;
  try {
    collect->windows->push_back(wnd);
    return TRUE;
  } catch (...) {
    collect->failed = true;
    return FALSE;
  }
}

} // namespace

TTaskWindowList::TTaskWindowList(HWND except) {
  TCollect collect{except, &windows_, false};
  EnumThreadWindows(GetCurrentThreadId(), CollectWindow, reinterpret_cast<LPARAM>(&collect));
  if (collect.failed)
    OutOfMemoryError();
  for (HWND wnd : windows_)
    EnableWindow(wnd, FALSE);
}

TTaskWindowList::~TTaskWindowList() { Enable(); }

void TTaskWindowList::Enable() noexcept {
  for (HWND wnd : windows_)
    if (IsWindow(wnd))
      EnableWindow(wnd, TRUE);
  windows_.clear();
}

} // namespace kestrin
