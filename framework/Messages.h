// The message record handed to the library's message handlers, and the
// binding of an object's handler to a window that someone else created
// (subclassing through the window's subclass chain, no generated code).
#pragma once

#include <windows.h>

namespace kestrin {

// One window message: number, both parameters, and the result the handler sets.
struct TMessage {
  UINT Msg;
  WPARAM WParam;
  LPARAM LParam;
  LRESULT Result;
};

// An object that takes over a window's messages while it is installed.
class TSubclassTarget {
public:
  virtual ~TSubclassTarget() = default;
  // Handles Message; call CallPreviousWndProc from here to pass it on.
  virtual void SubclassWndProc(HWND wnd, TMessage &message) = 0;
  // The window is being destroyed: the binding has been removed already.
  virtual void SubclassRemoved() {}
};

// Puts Target in front of Wnd's procedure. False when the window cannot be
// subclassed by this thread (no window, or a window of another thread).
// Several targets may sit on one window; each is removed on its own.
bool InstallSubclass(HWND wnd, TSubclassTarget &target);

// Takes Target off Wnd again; nothing happens when it is not installed.
void RemoveSubclass(HWND wnd, TSubclassTarget &target);

// Passes Message to the procedure that was in place before the target now
// running. Only valid inside SubclassWndProc, for the message it received.
LRESULT CallPreviousWndProc(HWND wnd, const TMessage &message);

} // namespace kestrin
