// The message box of VonkLib: the owner hook that centres the box, and the
// box call with its guaranteed clean-up (unhook, re-enable, give back
// activation and focus, in that order).
#include "foundation/VonkLibDialogs.h"

#include "framework/Forms.h"
#include "framework/TaskWindows.h"

namespace kestrin {

namespace {

// The flags of the owner's position change when a box owned by it opens.
const UINT kOpeningBoxFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE; // 0x0013

// Gives activation and focus back when ShowMessageBox ends.
class TFocusRestore {
public:
  TFocusRestore(HWND ownerWnd, HWND activeWnd, HWND focusWnd)
      : ownerWnd_(ownerWnd), activeWnd_(activeWnd), focusWnd_(focusWnd) {}
  ~TFocusRestore() {
    if (ownerWnd_ != nullptr && activeWnd_ == ownerWnd_)
      SetActiveWindow(ownerWnd_);
    if (focusWnd_ != nullptr)
      SetFocus(focusWnd_);
  }
  TFocusRestore(const TFocusRestore &) = delete;
  TFocusRestore &operator=(const TFocusRestore &) = delete;

private:
  HWND ownerWnd_;
  HWND activeWnd_;
  HWND focusWnd_;
};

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

int ShowMessageBox(HWND ownerWnd, const std::string &text, const std::string &caption,
                   UINT flags) {
  HWND focusWnd = FocusInside(ownerWnd);
  HWND activeWnd = GetActiveWindow();
  // Destroyed in reverse order: unhook, then re-enable, then activation and focus.
  TFocusRestore restore(ownerWnd, activeWnd, focusWnd);
  TTaskWindowList disabled;
  TShowDialogClass hook(ownerWnd);
  if (Application().UseRightToLeftReading())
    flags |= MB_RTLREADING;
  return MessageBoxA(ownerWnd, text.c_str(), caption.c_str(), flags);
}

int MsgBox(const std::string &text, const std::string &caption, UINT flags) {
  return ShowMessageBox(GetActiveWindow(), text, caption, flags);
}

void ShowInfo(const std::string &text) { MsgBox(text, "信息", MB_OK | MB_ICONINFORMATION); }

} // namespace kestrin
