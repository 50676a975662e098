// VonkLib's message box: a system message box that is modal for every window
// of the calling thread, centred over its owner window, and that gives focus
// and activation back afterwards. Centring works by subclassing the owner for
// a moment (TShowDialogClass, a TWndProcHacker).
#pragma once

#include <windows.h>

#include <string>

#include "framework/HostCall.h"
#include "framework/Messages.h"

namespace kestrin {

// Replaces a window's procedure by the object's WndProc from construction
// until Unhook or destruction. The previous procedure stays reachable through
// CallOldWndProc. Only windows of the calling thread can be hooked; for any
// other window (or 0) nothing is hooked.
class TWndProcHacker : private TSubclassTarget {
public:
  explicit TWndProcHacker(HWND wnd);
  virtual ~TWndProcHacker();
  TWndProcHacker(const TWndProcHacker &) = delete;
  TWndProcHacker &operator=(const TWndProcHacker &) = delete;

  void Hook();
  // Puts the previous procedure back; does nothing when not hooked.
  void Unhook();
  // Message's result := the previous procedure's answer to it. Call it only
  // from WndProc, for the message being handled.
  void CallOldWndProc(TMessage &message);
  // Every message of the hooked window; passes it on unchanged.
  virtual void WndProc(TMessage &message);

  HWND Wnd() const { return wnd_; }
  bool Hooked() const { return hooked_; }

private:
  void SubclassWndProc(HWND wnd, TMessage &message) override;
  void SubclassRemoved() override { hooked_ = false; }

  HWND wnd_;
  bool hooked_ = false;
  // An abandoned call (TAbandonStep) leaves no procedure of a dead object on
  // the window.
  TAbandonStep abandon_{[](void *self) { static_cast<TWndProcHacker *>(self)->Unhook(); }, this};
};

// Hooks the owner of a message box and centres the box over it at the
// owner's first position change.
class TShowDialogClass : public TWndProcHacker {
public:
  using TWndProcHacker::TWndProcHacker;
  void WndProc(TMessage &message) override;
  // For a WM_WINDOWPOSCHANGING of Wnd itself: unhooks; then, when the flags
  // are exactly SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE, moves the active
  // window (unless it is Wnd or none) so that its centre is Wnd's centre,
  // unclipped, puts it on top and activates it.
  void CenterOverOwner(TMessage &message);
};

// MessageBoxA(OwnerWnd, Text, Caption, Flags) with the thread's other windows
// disabled while the box is open, the box centred over OwnerWnd, and, after
// it closes, the windows enabled again, OwnerWnd reactivated if it was the
// active window, and the focus given back if it lay in OwnerWnd. The clean-up
// runs on every path. Returns the box's answer (0 when the box failed).
// A host's window procedure that raises while the box is open closes the box
// and raises EHostException after the clean-up.
int ShowMessageBox(HWND ownerWnd, const std::string &text, const std::string &caption, UINT flags);

// ShowMessageBox owned by the calling thread's active window.
int MsgBox(const std::string &text, const std::string &caption, UINT flags);

// An information box (OK, information icon) with the caption "信息".
void ShowInfo(const std::string &text);

} // namespace kestrin
