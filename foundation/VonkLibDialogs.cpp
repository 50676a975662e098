// The message box of VonkLib: the owner hook that centres the box, and the
// box call with its guaranteed clean-up (unhook, re-enable, give back
// activation and focus, in that order), also when a host's window procedure
// raises while the box is open.
#include "foundation/VonkLibDialogs.h"

#include <algorithm>
#include <vector>

#include "framework/ActivationRestore.h"
#include "framework/Forms.h"
#include "framework/HostCall.h"
#include "framework/ModalLoops.h"
#include "framework/TaskWindows.h"

namespace kestrin {

namespace {

// The flags of the owner's position change when a box owned by it opens.
const UINT kOpeningBoxFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE; // 0x0013

// MessageBoxA as a host call. The messages of the host's windows that the
// box's loop takes go through the loop guard. A host's window procedure
// called by the system inside the loop otherwise (a sent message) that
// raises leaves the box behind, and its owner disabled: the box is destroyed
// and the owner enabled again before the exception goes on.
int GuardedMessageBox(HWND ownerWnd, const char *text, const char *caption, UINT flags) {
  const std::vector<HWND> before = ThreadDialogs();
  const bool ownerEnabled = ownerWnd != nullptr && IsWindowEnabled(ownerWnd);
  TModalLoopGuard loop(TModalLoop::Dialog);
  int answer = 0;
  try {
    answer = CallHost([&] { return MessageBoxA(ownerWnd, text, caption, flags); });
  } catch (const EHostException &) {
    for (HWND dialog : ThreadDialogs())
      if (std::find(before.begin(), before.end(), dialog) == before.end())
        DestroyWindow(dialog);
    if (ownerEnabled && IsWindow(ownerWnd))
      EnableWindow(ownerWnd, TRUE);
    throw;
  }
  loop.RaiseCaught();
  return answer;
}

// The focused window if it is OwnerWnd or lies inside it, else 0.
HWND FocusInside(HWND ownerWnd) {
  HWND focusWnd = GetFocus();
  HWND wnd = focusWnd;
  while (wnd != nullptr && wnd != ownerWnd)
    wnd = GetParent(wnd);
  return wnd != nullptr ? focusWnd : nullptr;
}

} // namespace

TWndProcHacker::TWndProcHacker(HWND wnd) : wnd_(wnd) {
  if (wnd_ != nullptr)
    Hook();
}

TWndProcHacker::~TWndProcHacker() { Unhook(); }

void TWndProcHacker::Hook() {
  if (wnd_ != nullptr && !hooked_)
    hooked_ = InstallSubclass(wnd_, *this);
}

void TWndProcHacker::Unhook() {
  if (!hooked_)
    return;
  hooked_ = false;
  RemoveSubclass(wnd_, *this);
}

void TWndProcHacker::CallOldWndProc(TMessage &message) {
  message.Result = CallPreviousWndProc(wnd_, message);
}

void TWndProcHacker::WndProc(TMessage &message) { CallOldWndProc(message); }

void TWndProcHacker::SubclassWndProc(HWND, TMessage &message) { WndProc(message); }

void TShowDialogClass::WndProc(TMessage &message) {
  TWndProcHacker::WndProc(message);
  if (message.Msg == WM_WINDOWPOSCHANGING)
    CenterOverOwner(message);
}

void TShowDialogClass::CenterOverOwner(TMessage &message) {
  const WINDOWPOS *pos = reinterpret_cast<const WINDOWPOS *>(message.LParam);
  if (pos == nullptr || pos->hwnd != Wnd())
    return;
  Unhook();
  if (pos->flags != kOpeningBoxFlags)
    return;
  HWND dlg = GetActiveWindow();
  if (dlg == nullptr || dlg == Wnd())
    return;
  RECT ownerRect{};
  RECT dlgRect{};
  GetWindowRect(Wnd(), &ownerRect);
  GetWindowRect(dlg, &dlgRect);
  // Integer division rounds toward zero, also left of or above the screen.
  const int x = (ownerRect.left + ownerRect.right - (dlgRect.right - dlgRect.left)) / 2;
  const int y = (ownerRect.top + ownerRect.bottom - (dlgRect.bottom - dlgRect.top)) / 2;
  SetWindowPos(dlg, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOREDRAW);
  BringWindowToTop(dlg);
  SetActiveWindow(dlg);
}

int ShowMessageBox(HWND ownerWnd, const std::string &text, const std::string &caption, UINT flags) {
  HWND focusWnd = FocusInside(ownerWnd);
  HWND activeWnd = GetActiveWindow();
  // Destroyed in reverse order: unhook, then re-enable, then activation and focus.
  TActivationRestore restore(
      nullptr, ownerWnd != nullptr && activeWnd == ownerWnd ? ownerWnd : nullptr, focusWnd);
  TTaskWindowList disabled;
  TShowDialogClass hook(ownerWnd);
  if (Application().UseRightToLeftReading())
    flags |= MB_RTLREADING;
  return GuardedMessageBox(ownerWnd, text.c_str(), caption.c_str(), flags);
}

int MsgBox(const std::string &text, const std::string &caption, UINT flags) {
  return ShowMessageBox(GetActiveWindow(), text, caption, flags);
}

void ShowInfo(const std::string &text) { MsgBox(text, "信息", MB_OK | MB_ICONINFORMATION); }

} // namespace kestrin
