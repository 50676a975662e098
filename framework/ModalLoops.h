// The system's own modal loops (a message box, a common dialog, a popup
// menu) run on the calling thread and dispatch its messages, the host's
// among them. TModalLoopGuard takes the messages of other windows out of such
// a loop through the thread's message filter and dispatches them under
// CallHost, so that a host's exception never unwinds the system's loop: the
// loop is ended the ordinary way, and the exception goes on once the system
// call has returned.
#pragma once

#include <windows.h>

#include <vector>

#include "framework/HostCall.h"

namespace kestrin {

// The thread's top-level dialog windows (message boxes are dialogs), shown or
// not. Raises EOutOfMemory.
std::vector<HWND> ThreadDialogs();

enum class TModalLoop {
  Dialog, // a dialog's loop: a message box, a common dialog
  Menu,   // a popup menu's loop
};

// Make one just before the system call that runs the loop, on its thread;
// the guard acts while it is the thread's innermost dispatch scope. When the
// system refuses the guard's message filter hook, the constructor raises
// Exception ("无法安装消息过滤钩子") and the loop is never entered: without
// the hook, a host's exception in the loop would unwind the system's loop. Dialog:
// the loop's dialog is the first dialog of the thread that was not there
// when the guard was made (raises EOutOfMemory). A raise, in a dispatch of
// the guard or kept from a window procedure of the library, ends the loop:
// EndDialog of that dialog with IDCANCEL, or EndMenu.
// The text of the error when the hook cannot be installed.
extern const char *const kMessageFilterHookError;

namespace modal_loops {
// How the guard installs its hook: SetWindowsHookExA, unless a test puts a
// stand-in here.
using TSetHook = HHOOK(WINAPI *)(int, HOOKPROC, HINSTANCE, DWORD);
extern TSetHook setHook;
} // namespace modal_loops

class TModalLoopGuard : public TDispatchScope {
public:
  explicit TModalLoopGuard(TModalLoop loop);
  ~TModalLoopGuard() override;

  // Raises EHostException when a host's window procedure raised in the loop.
  void RaiseCaught() { RaiseKept(); }

private:
  static LRESULT CALLBACK Filter(int code, WPARAM wParam, LPARAM lParam);
  void Unhook() noexcept;
  // The call is abandoned (TAbandonStep): the hook goes, and so does the
  // system's loop window, whose loop is gone with the frames.
  static void Abandon(void *self) noexcept;
  bool Take(MSG &msg);
  bool OwnMessage(const MSG &msg);
  void EndLoop();

  TModalLoop loop_;
  std::vector<HWND> dialogsBefore_;
  HHOOK hook_ = nullptr;
  HWND dialog_ = nullptr;
  bool ended_ = false;
  TAbandonStep abandon_{&Abandon, this};
};

} // namespace kestrin
