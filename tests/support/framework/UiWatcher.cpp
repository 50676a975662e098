// UiWatcher and the small window helpers of the interface tests.
#include "support/framework/UiWatcher.h"

#include <dlgs.h>

#include <gtest/gtest.h>

#include <vector>

namespace kestrin_test {

namespace {

// Lets a test drive modal windows that block its own thread. A second thread runs the script,
// which polls the test thread's windows through ThreadWindows and acts on them by messages, while
// the atomic returned_ tells it that the modal call is over. Finish sets that flag and joins;
// until then Run, once its script has ended and a grace period has passed, keeps closing windows.
// The free helpers read and operate windows for such scripts, and TestWindow supplies an owner
// window.
BOOL CALLBACK CollectVisible(HWND wnd, LPARAM param) {
  if (IsWindowVisible(wnd))
    reinterpret_cast<std::vector<HWND> *>(param)->push_back(wnd);
  return TRUE;
}

struct ChildSearch {
  const char *className;
  HWND found;
};

BOOL CALLBACK FindChildOfClass(HWND wnd, LPARAM param) {
  auto *search = reinterpret_cast<ChildSearch *>(param);
  if (WindowClass(wnd) == search->className) {
    search->found = wnd;
    // FALSE stops the enumeration, so the first match is the one kept.
    return FALSE;
  }
  return TRUE;
}

LRESULT CALLBACK TestWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(wnd, msg, wParam, lParam);
}

const char kTestWindowClass[] = "KestrinTestWindow";

} // namespace

UiWatcher::UiWatcher(std::function<void(UiWatcher &)> script)
    : thread_(GetCurrentThreadId()), script_(std::move(script)) {
  // Started in the body, when thread_, script_ and both flags are already set, since Run may use
  // them at once.
  watcher_ = std::thread([this] { Run(); });
}

UiWatcher::~UiWatcher() {
  if (watcher_.joinable())
    Finish();
}

void UiWatcher::Finish() {
  // Must come before the join: Run leaves its closing loop only when this flag is set.
  returned_ = true;
  if (watcher_.joinable())
    watcher_.join();
  // Read after the join, when the watcher can no longer change it.
  EXPECT_FALSE(forced_) << "the modal call had to be ended by closing its windows";
}

// The grace period is 100 polls of 50 ms, about 5 seconds, and ends early once Finish has set
// returned_.
void UiWatcher::Run() {
  script_(*this);
  // Grace for the modal call to return after the script's last action.
  for (int i = 0; i < 100 && !returned_; ++i)
    Sleep(50);
  // Repeats because closing one window may uncover another, or a window may not close at the first
  // request.
  while (!returned_) {
    forced_ = true;
    CloseEverything();
    Sleep(200);
  }
}

void UiWatcher::CloseEverything() {
  for (HWND wnd : ThreadWindows(thread_))
    PostMessageA(wnd, WM_CLOSE, 0, 0);
}

// Looks at least once, even with a timeout of 0, then every 20 ms. It also gives up, with the same
// failure, once returned_ is set. The unsigned tick difference survives the counter's wrap: from
// 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
HWND UiWatcher::WaitForWindow(const char *className, const char *caption, DWORD timeoutMs,
                              HWND except) {
  const DWORD start = GetTickCount();
  do {
    for (HWND wnd : ThreadWindows(thread_)) {
      // A modal dialog normally disables its owner, so this passes over the owner and finds the
      // dialog in front of it.
      if (wnd == except || !IsWindowEnabled(wnd))
        continue;
      if (className != nullptr && WindowClass(wnd) != className)
        continue;
      if (caption != nullptr && WindowText(wnd) != caption)
        continue;
      return wnd;
    }
    Sleep(20);
  } while (GetTickCount() - start < timeoutMs && !returned_);
  ADD_FAILURE() << "no window of class " << (className ? className : "*") << " with caption "
                << (caption ? caption : "*");
  return nullptr;
}

// Condition runs on the calling thread, at least once. Unlike WaitForWindow, the wait does not end
// early when returned_ is set.
bool UiWatcher::WaitUntil(const std::function<bool()> &condition, const char *what,
                          DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  do {
    if (condition())
      return true;
    Sleep(20);
  } while (GetTickCount() - start < timeoutMs);
  ADD_FAILURE() << "timed out waiting for " << what;
  return false;
}

std::vector<HWND> ThreadWindows(DWORD thread) {
  std::vector<HWND> windows;
  EnumThreadWindows(thread, CollectVisible, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

std::string WindowText(HWND wnd) {
  char buffer[4096] = {};
  DWORD_PTR length = 0;
  // The window usually belongs to another thread, which must answer the message; the 5 second
  // limit keeps a stuck one from blocking the caller. A failed or timed-out read gives an empty
  // string.
  if (!SendMessageTimeoutA(wnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer),
                           SMTO_ABORTIFHUNG, 5000, &length))
    return std::string();
  return std::string(buffer, length < sizeof buffer ? length : 0);
}

std::string WindowClass(HWND wnd) {
  char buffer[256] = {};
  const int length = GetClassNameA(wnd, buffer, sizeof buffer);
  return std::string(buffer, length > 0 ? length : 0);
}

std::string DialogItemText(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  return item != nullptr ? WindowText(item) : std::string();
}

HWND FindChild(HWND parent, const char *className) {
  ChildSearch search{className, nullptr};
  EnumChildWindows(parent, FindChildOfClass, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Posted, not sent, so the caller is not held while the dialog handles the press, which may open
// another modal window. The effect comes later and has to be waited for.
void PressButton(HWND dialog, int id) {
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

bool ChooseFromContextMenu(UiWatcher &w, HWND control, char key) {
  RECT rect{};
  GetWindowRect(control, &rect);
  // WM_CONTEXTMENU carries screen coordinates, hence GetWindowRect: a control at (100, 200) gets
  // its menu at (120, 220).
  PostMessageA(control, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(control),
               MAKELPARAM(rect.left + 20, rect.top + 20));
  // "#32768" is the system's window class for menus.
  HWND menu = w.WaitForWindow("#32768", nullptr);
  if (menu == nullptr)
    return false;
  PostMessageA(menu, WM_CHAR, key, 0);
  return w.WaitUntil([&] { return !IsWindowVisible(menu); }, "the menu to close");
}

void TypeFileNameAndPressOk(HWND dialog, const std::string &name) {
  // Depending on the dialog's style, the name field is a combo box (cmb13) or a plain edit control
  // (edt1).
  HWND field = GetDlgItem(dialog, cmb13);
  if (field == nullptr)
    field = GetDlgItem(dialog, edt1);
  ASSERT_NE(field, nullptr);
  // Sent, so the text is in place before the OK press is posted and the name's buffer is no longer
  // needed on return.
  SendMessageA(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
  PressButton(dialog, IDOK);
}

HWND SaveThroughContextMenu(UiWatcher &w, HWND control, char key, const char *dialogCaption,
                            const std::string &name) {
  if (!ChooseFromContextMenu(w, control, key))
    return nullptr;
  HWND dialog = w.WaitForWindow("#32770", dialogCaption);
  if (dialog != nullptr)
    TypeFileNameAndPressOk(dialog, name);
  return dialog;
}

std::string ClipboardText() {
  std::string text;
  // Another process may hold the clipboard, so opening it is retried for about a second, 50 times
  // 20 ms.
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i)
    Sleep(20);
  if (HANDLE data = GetClipboardData(CF_TEXT)) {
    if (const char *bytes = static_cast<const char *>(GlobalLock(data))) {
      text = bytes;
      // The handle belongs to the clipboard: it is unlocked here but must not be freed.
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

void EmptyTheClipboard() {
  if (OpenClipboard(nullptr)) {
    EmptyClipboard();
    CloseClipboard();
  }
}

TestWindow::TestWindow(const char *caption, int x, int y, int width, int height, HWND owner) {
  WNDCLASSA windowClass{};
  // The class stays registered for the process, so only the first TestWindow has to register it.
  if (!GetClassInfoA(GetModuleHandleA(nullptr), kTestWindowClass, &windowClass)) {
    windowClass.lpfnWndProc = TestWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kTestWindowClass;
    RegisterClassA(&windowClass);
  }
  wnd_ = CreateWindowExA(0, kTestWindowClass, caption, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y,
                         width, height, owner, nullptr, GetModuleHandleA(nullptr), nullptr);
  EXPECT_NE(wnd_, nullptr);
}

// DestroyWindow works only on the thread that created the window, so the object must be destroyed
// on the thread that constructed it.
TestWindow::~TestWindow() {
  if (wnd_ != nullptr)
    DestroyWindow(wnd_);
}

// The caller need not destroy the control: it goes with its parent window.
HWND TestWindow::AddEdit(int x, int y, int width, int height) {
  return CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, x, y, width, height,
                         wnd_, nullptr, GetModuleHandleA(nullptr), nullptr);
}

} // namespace kestrin_test
