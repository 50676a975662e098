// TMemo over the system's multi-line edit control, subclassed for its own
// context menu.
#include "framework/StdCtrls.h"

#include <windowsx.h>

#include <vector>

#include "framework/Exceptions.h"

namespace kestrin {

TMemo::~TMemo() {
  if (subclassed_)
    RemoveSubclass(Handle(), *this);
}

void TMemo::CreateHandle(HWND parent, HFONT font) {
  DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | ES_MULTILINE | ES_AUTOVSCROLL;
  if (TabOrder >= 0)
    style |= WS_TABSTOP;
  if (ReadOnly)
    style |= ES_READONLY;
  if (ScrollBarsBoth)
    style |= WS_HSCROLL | WS_VSCROLL;
  if (!WordWrap)
    style |= ES_AUTOHSCROLL;
  HWND wnd = CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "", style, 0, 0, 0, 0, parent, nullptr,
                             reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)),
                             nullptr);
  if (wnd == nullptr)
    throw Exception("无法创建文本框");
  SetHandle(wnd);
  // No limit but the system's for text set by the program.
  SendMessageA(wnd, EM_LIMITTEXT, 0, 0);
  SendMessageA(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  SetWindowTextA(wnd, text_.c_str());
  subclassed_ = InstallSubclass(wnd, *this);
}

void TMemo::DestroyingHandle() {
  text_ = Text();
  if (subclassed_)
    RemoveSubclass(Handle(), *this);
  subclassed_ = false;
}

std::string TMemo::Text() const {
  if (!HandleAllocated())
    return text_;
  const int length = GetWindowTextLengthA(Handle());
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  const int got = GetWindowTextA(Handle(), buffer.data(), length + 1);
  return std::string(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0);
}

void TMemo::SetText(const std::string &text) {
  HWND wnd = HandleNeeded();
  text_ = text;
  if (wnd != nullptr && !SetWindowTextA(wnd, text.c_str()))
    OutOfMemoryError();
}

void TMemo::SelectAll() {
  if (HandleAllocated())
    SendMessageA(Handle(), EM_SETSEL, 0, -1);
}

void TMemo::CopyToClipboard() {
  if (HandleAllocated())
    SendMessageA(Handle(), WM_COPY, 0, 0);
}

bool TMemo::CtlColor(HDC dc, HBRUSH &brush) {
  if (!brush_)
    brush_.reset(CreateSolidBrush(Color));
  if (!brush_)
    return false;
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, Color);
  brush = brush_.get();
  return true;
}

void TMemo::SubclassWndProc(HWND wnd, TMessage &message) {
  if (message.Msg == WM_CONTEXTMENU && PopupMenu != nullptr) {
    int x = GET_X_LPARAM(message.LParam);
    int y = GET_Y_LPARAM(message.LParam);
    if (x == -1 && y == -1) {
      // From the keyboard: at the control's top left corner.
      RECT bounds{};
      GetWindowRect(wnd, &bounds);
      x = bounds.left;
      y = bounds.top;
    }
    message.Result = 0;
    PopupMenu->Popup(wnd, x, y);
    return;
  }
  message.Result = CallPreviousWndProc(wnd, message);
}

} // namespace kestrin
