// TModalLoopGuard: a WH_MSGFILTER hook of the thread for the loop's time. A
// dialog's loop calls the filter (MSGF_DIALOGBOX) with each message it has
// taken, before the dialog sees it; a menu's loop (MSGF_MENU) with each
// message it has peeked, before it takes it. A filter that answers TRUE has
// handled the message: the dialog's loop skips it, the menu's loop removes
// it. Both loops would only dispatch the messages the guard takes (those of
// windows outside the dialog; those not of the mouse or the keyboard and not
// for a menu), so dispatching them here changes nothing but the guard.
#include "framework/ModalLoops.h"

#include <algorithm>
#include <cstring>

#include "framework/Exceptions.h"
#include "framework/TaskWindows.h"

namespace kestrin {

const char *const kMessageFilterHookError = "无法安装消息过滤钩子";

namespace modal_loops {
TSetHook setHook = &SetWindowsHookExA;
} // namespace modal_loops

namespace {

bool OfClass(HWND wnd, const char *name) {
  char className[8] = {};
  return GetClassNameA(wnd, className, sizeof className) != 0 && std::strcmp(className, name) == 0;
}

bool IsInput(UINT message) {
  return (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
         (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
         (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK);
}

} // namespace

std::vector<HWND> ThreadDialogs() {
  std::vector<HWND> dialogs;
  for (HWND wnd : ThreadTopLevelWindows())
    if (OfClass(wnd, "#32770"))
      dialogs.push_back(wnd);
  return dialogs;
}

TModalLoopGuard::TModalLoopGuard(TModalLoop loop)
    : loop_(loop),
      dialogsBefore_(loop == TModalLoop::Dialog ? ThreadDialogs() : std::vector<HWND>()) {
  hook_ = modal_loops::setHook(WH_MSGFILTER, &Filter, nullptr, GetCurrentThreadId());
  if (hook_ == nullptr)
    throw Exception(kMessageFilterHookError);
}

TModalLoopGuard::~TModalLoopGuard() { Unhook(); }

void TModalLoopGuard::Unhook() noexcept {
  if (hook_ != nullptr)
    UnhookWindowsHookEx(hook_);
  hook_ = nullptr;
}

void TModalLoopGuard::Abandon(void *self) noexcept {
  auto &guard = *static_cast<TModalLoopGuard *>(self);
  guard.Unhook();
  if (guard.loop_ == TModalLoop::Menu) {
    EndMenu();
    return;
  }
  try {
    MSG none = {};
    guard.OwnMessage(none); // finds the loop's dialog when it was not known yet
  } catch (...) {
    // No memory to find it: it stays to its owner.
  }
  if (guard.dialog_ != nullptr && IsWindow(guard.dialog_))
    DestroyWindow(guard.dialog_);
}

LRESULT CALLBACK TModalLoopGuard::Filter(int code, WPARAM wParam, LPARAM lParam) {
  if (code == MSGF_DIALOGBOX || code == MSGF_MENU) {
    try {
      auto *guard = dynamic_cast<TModalLoopGuard *>(Innermost());
      if (guard != nullptr && (code == MSGF_MENU) == (guard->loop_ == TModalLoop::Menu) &&
          guard->Take(*reinterpret_cast<MSG *>(lParam)))
        return TRUE;
    } catch (...) {
      // No memory to find the dialog: the loop handles the message.
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

bool TModalLoopGuard::OwnMessage(const MSG &msg) {
  if (loop_ == TModalLoop::Menu)
    return IsInput(msg.message) || OfClass(msg.hwnd, "#32768");
  if (dialog_ == nullptr) {
    for (HWND dialog : ThreadDialogs())
      if (dialog_ == nullptr &&
          std::find(dialogsBefore_.begin(), dialogsBefore_.end(), dialog) == dialogsBefore_.end())
        dialog_ = dialog;
    if (dialog_ == nullptr)
      return true;
  }
  return msg.hwnd == dialog_ || IsChild(dialog_, msg.hwnd);
}

void TModalLoopGuard::EndLoop() {
  if (ended_)
    return;
  ended_ = true;
  if (loop_ == TModalLoop::Menu)
    EndMenu();
  else if (dialog_ != nullptr)
    EndDialog(dialog_, IDCANCEL);
}

bool TModalLoopGuard::Take(MSG &msg) {
  if (Kept()) {
    // Kept from a window procedure of the library that the loop called.
    EndLoop();
    return false;
  }
  if (msg.hwnd == nullptr || OwnMessage(msg))
    return false;
  try {
    CallHost([&] {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    });
  } catch (const EHostException &e) {
    Keep(e.Record());
  }
  if (Kept())
    EndLoop();
  return true;
}

} // namespace kestrin
