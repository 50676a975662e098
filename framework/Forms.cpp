// TApplication: the message dispatch of the library's calling thread.
#include "framework/Forms.h"

namespace kestrin {

void TApplication::ProcessMessages() {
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

TApplication &Application() {
  static TApplication application;
  return application;
}

} // namespace kestrin
