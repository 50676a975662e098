// TApplication and TScreen: the message dispatch of the library's calling
// thread, the default error box, and the screen cursor.
#include "framework/Forms.h"

#include "framework/Exceptions.h"
#include "framework/HostCall.h"

namespace kestrin {

void DispatchPendingMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void TApplication::ProcessMessages() {
  // One guard for the whole dispatch: the host's window procedures run in it.
  CallHost(DispatchPendingMessages);
}

void TApplication::HandleException(std::exception_ptr error) noexcept {
  if (error)
    ShowException(DescribeException(error).Message);
}

void TApplication::ShowException(const std::string &text) noexcept {
  MessageBoxA(GetActiveWindow(), text.c_str(), Title(), MB_OK | MB_ICONSTOP);
}

TApplication &Application() {
  static TApplication application;
  return application;
}

void TScreen::SetCursor(int cursor) {
  Assert(cursor == crDefault || cursor == crHourGlass, "Forms", __LINE__, "Unknown cursor");
  cursor_ = cursor;
  if (cursor == crHourGlass) {
    ::SetCursor(LoadCursor(nullptr, IDC_WAIT));
    return;
  }
  // Let the window under the mouse choose its cursor again, if it is ours to ask.
  POINT point;
  if (!GetCursorPos(&point))
    return;
  HWND wnd = WindowFromPoint(point);
  if (wnd == nullptr || GetWindowThreadProcessId(wnd, nullptr) != GetCurrentThreadId()) {
    ::SetCursor(LoadCursor(nullptr, IDC_ARROW));
    return;
  }
  const LRESULT hit = SendMessageA(wnd, WM_NCHITTEST, 0, MAKELPARAM(point.x, point.y));
  SendMessageA(wnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(wnd),
               MAKELPARAM(static_cast<WORD>(hit), WM_MOUSEMOVE));
}

TScreen &Screen() {
  static TScreen screen;
  return screen;
}

int ScaleToDpi(int length96) {
  HDC dc = GetDC(nullptr);
  const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc != nullptr)
    ReleaseDC(nullptr, dc);
  return MulDiv(length96, dpi > 0 ? dpi : 96, 96);
}

} // namespace kestrin
