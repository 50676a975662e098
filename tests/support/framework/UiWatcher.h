// Driving modal windows from a test: a watcher thread runs a script that
// waits for the windows of the test's thread (with timeouts), inspects them
// and closes them, while the test's thread sits in the modal call. If the
// script ends or gives up and the modal call still has not returned, the
// watcher closes every window of the test's thread, so no test can hang.
// Beside it: finding and reading windows, pressing buttons, choosing from a
// context menu, typing a name into a file dialog, reading the clipboard.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrin_test {

class UiWatcher {
public:
  // Starts Script on its own thread; the calling thread is the one watched.
  explicit UiWatcher(std::function<void(UiWatcher &)> script);
  // Finish, if not done already.
  ~UiWatcher();
  UiWatcher(const UiWatcher &) = delete;
  UiWatcher &operator=(const UiWatcher &) = delete;

  // Call when the modal call has returned: waits for the script to end.
  // Fails the test when the watcher had to close windows itself.
  void Finish();

  // A visible, enabled top-level window of the watched thread whose class and
  // caption match (null: any), other than Except; waits up to TimeoutMs.
  // Fails the test and returns 0 on timeout.
  HWND WaitForWindow(const char *className, const char *caption, DWORD timeoutMs = 10000,
                     HWND except = nullptr);
  // Waits until Condition holds; fails the test with What on timeout.
  bool WaitUntil(const std::function<bool()> &condition, const char *what, DWORD timeoutMs = 10000);
  DWORD WatchedThread() const { return thread_; }

private:
  void Run();
  void CloseEverything();

  DWORD thread_;
  std::function<void(UiWatcher &)> script_;
  std::atomic<bool> returned_{false};
  std::atomic<bool> forced_{false};
  std::thread watcher_;
};

// Visible top-level windows of Thread, in z-order.
std::vector<HWND> ThreadWindows(DWORD thread);
// The window's text (caption), read through WM_GETTEXT.
std::string WindowText(HWND wnd);
std::string WindowClass(HWND wnd);
// The text of the dialog's control Id (0xFFFF: a message box's text).
std::string DialogItemText(HWND dialog, int id);
// The first child of Parent (any depth) of that class, or 0.
HWND FindChild(HWND parent, const char *className);
// Presses button Id of a dialog or message box (as a click would).
void PressButton(HWND dialog, int id);

// Opens Control's context menu (as a right click at its top left would) and
// chooses the item with access key Key; false when no menu came or stayed.
bool ChooseFromContextMenu(UiWatcher &w, HWND control, char key);
// Types Name into the file name field of the open file dialog and presses
// its OK button (Save or Open).
void TypeFileNameAndPressOk(HWND dialog, const std::string &name);
// Chooses item Key of Control's context menu, waits for the file dialog
// captioned DialogCaption and types Name into it: returns the dialog (still
// open if it objects), or null when the menu or the dialog did not come.
HWND SaveThroughContextMenu(UiWatcher &w, HWND control, char key, const char *dialogCaption,
                            const std::string &name);

// The clipboard's CF_TEXT bytes up to their NUL ("" when there is none).
std::string ClipboardText();
// Empties the clipboard, so that nothing of this process is left on it.
void EmptyTheClipboard();

// A visible, plain top-level window of the calling thread, for tests to own
// boxes and forms; destroyed with the object.
class TestWindow {
public:
  TestWindow(const char *caption, int x, int y, int width, int height, HWND owner = nullptr);
  ~TestWindow();
  TestWindow(const TestWindow &) = delete;
  TestWindow &operator=(const TestWindow &) = delete;
  HWND Handle() const { return wnd_; }
  // A child edit control inside the window.
  HWND AddEdit(int x, int y, int width, int height);

private:
  HWND wnd_;
};

} // namespace kestrin_test
