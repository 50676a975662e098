// The host window and the comparison call of the fault tests (FaultHost.h).
#include "host/FaultHost.h"

#include <gtest/gtest.h>

namespace kestrin_test {

namespace {

const char kWindowClass[] = "KestrinFaultHostWindow";
// Must stay within WM_APP to WM_APP + 100, the range that the destructor of HostWindow drains.
constexpr UINT kRunOnce = WM_APP + 17;
constexpr UINT_PTR kTimer = 1;

} // namespace

HostWindow::HostWindow() {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = &HostWindow::Proc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassA(&windowClass); // fails harmlessly when already registered
  wnd_ = CreateWindowA(kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                       windowClass.hInstance, nullptr);
  if (wnd_ == nullptr) {
    ADD_FAILURE() << "cannot create the host window, error " << GetLastError();
    return;
  }
  // Until this is set, Proc finds a null pointer and hands the messages sent during creation to
  // DefWindowProcA.
  SetWindowLongPtrA(wnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

HostWindow::~HostWindow() {
  if (wnd_ == nullptr)
    return;
  KillTimer(wnd_, kTimer);
  DestroyWindow(wnd_);
  // Nothing of this window may reach a later test's dispatch.
  MSG message;
  // The null window handle matches every window of this thread, so a Post still pending on another
  // HostWindow is dropped too.
  while (PeekMessageA(&message, nullptr, WM_APP, WM_APP + 100, PM_REMOVE)) {
  }
}

// There is one slot: a second Post before the dispatch replaces the first action, and the spare
// message then finds once_ empty.
void HostWindow::Post(std::function<void()> action) {
  once_ = std::move(action);
  PostMessageA(wnd_, kRunOnce, 0, 0);
}

void HostWindow::Every(std::function<bool()> action) {
  repeated_ = std::move(action);
  SetTimer(wnd_, kTimer, 1, nullptr);
}

LRESULT CALLBACK HostWindow::Proc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<HostWindow *>(GetWindowLongPtrA(wnd, GWLP_USERDATA));
  if (self == nullptr)
    return DefWindowProcA(wnd, message, wParam, lParam);
  // A test action that throws (a failed ASSERT inside gtest does not) must
  // not unwind through the system's dispatch.
  try {
    if (message == kRunOnce && self->once_) {
      // Counted before the call, so an action that throws counts as run.
      ++self->runs_;
      // Held by the window, not by this frame: an action may raise a
      // structured exception, which leaves this frame without destructors.
      self->running_ = std::move(self->once_);
      // A moved-from std::function has an unspecified state; the explicit null makes the test of
      // once_ reliable.
      self->once_ = nullptr;
      self->running_();
      return 0;
    }
    if (message == WM_TIMER && wParam == kTimer && self->repeated_) {
      ++self->runs_;
      if (!self->repeated_()) {
        KillTimer(wnd, kTimer);
        // KillTimer leaves a tick that is already queued; with repeated_ empty, that tick goes to
        // DefWindowProcA.
        self->repeated_ = nullptr;
      }
      return 0;
    }
  } catch (...) {
    ADD_FAILURE() << "a host window action threw";
    return 0;
  }
  return DefWindowProcA(wnd, message, wParam, lParam);
}

CompareOutcome CompareThrough(decltype(&::AnalyzeMemory) analyze, const std::string &later,
                              const std::string &baseline, RecordingLines &lines) {
  CompareOutcome outcome;
  outcome.error = CatchKestrinError(
      [&] { outcome.result = analyze(later.c_str(), baseline.c_str(), lines.Interface()); });
  // When analyze raises, the assignment never happens and result keeps its initial -1, so an error
  // and -1 must come together.
  EXPECT_EQ(outcome.error.has_value(), outcome.result == -1);
  EXPECT_EQ(lines.UpdateDepth(), 0) << "BeginUpdate and EndUpdate do not balance";
  EXPECT_FALSE(lines.CalledOutsideUpdate()) << "the list was changed outside its update";
  return outcome;
}

// Share mode 0 makes the open fail while another handle is open. Other failures, such as a missing
// file, give false too.
bool NobodyHolds(const std::string &path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(file);
  return true;
}

// Without a line break find returns npos, and substr then yields the whole message; "ab\r\ncd"
// yields "ab".
std::string FirstLine(const std::string &message) {
  return message.substr(0, message.find("\r\n"));
}

} // namespace kestrin_test
