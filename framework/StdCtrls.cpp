// TMemo over the system's multi-line edit control, subclassed for its own
// context menu, for copying the bytes it holds and for scroll thumbs that
// reach every line and every character of it.
#include "framework/StdCtrls.h"

#include <windowsx.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "framework/Exceptions.h"
#include "framework/Handles.h"
#include "framework/SysUtils.h"

namespace kestrin {

namespace {

[[noreturn]] void RaiseCopyError(DWORD code) {
  throw Exception(FailedCallText("复制到剪贴板错误", code));
}

// The clipboard, opened for Wnd, closed again on every path.
class TOpenClipboard {
public:
  explicit TOpenClipboard(HWND wnd) {
    if (!OpenClipboard(wnd))
      RaiseCopyError(GetLastError());
  }
  ~TOpenClipboard() { CloseClipboard(); }
  TOpenClipboard(const TOpenClipboard &) = delete;
  TOpenClipboard &operator=(const TOpenClipboard &) = delete;
};

// Replaces the clipboard's contents by Bytes as CF_TEXT (with its closing NUL).
void PutTextOnClipboard(HWND wnd, const std::string &bytes) {
  TGlobalMemory memory(GlobalAlloc(GMEM_MOVEABLE, bytes.size() + 1));
  if (memory.Empty())
    OutOfMemoryError();
  char *data = static_cast<char *>(GlobalLock(memory.Get()));
  if (data == nullptr)
    OutOfMemoryError();
  std::memcpy(data, bytes.data(), bytes.size());
  data[bytes.size()] = '\0';
  GlobalUnlock(memory.Get());
  TOpenClipboard clipboard(wnd);
  if (!EmptyClipboard())
    RaiseCopyError(GetLastError());
  if (SetClipboardData(CF_TEXT, memory.Get()) == nullptr)
    RaiseCopyError(GetLastError());
  memory.Release(); // the clipboard's now
}

// A window's device context with a font selected, both given back at the end.
class TWindowDc {
public:
  TWindowDc(HWND wnd, HFONT font) : wnd_(wnd), dc_(GetDC(wnd)) {
    if (dc_ != nullptr && font != nullptr)
      oldFont_ = SelectObject(dc_, font);
  }
  ~TWindowDc() {
    if (dc_ == nullptr)
      return;
    if (oldFont_ != nullptr)
      SelectObject(dc_, oldFont_);
    ReleaseDC(wnd_, dc_);
  }
  TWindowDc(const TWindowDc &) = delete;
  TWindowDc &operator=(const TWindowDc &) = delete;
  HDC Get() const { return dc_; }

private:
  HWND wnd_;
  HDC dc_;
  HGDIOBJ oldFont_ = nullptr;
};

// The average character width of the control's font, by which it scrolls
// sideways; 0 when it cannot be measured.
int AverageCharacterWidth(HWND wnd) {
  const TWindowDc dc(wnd, reinterpret_cast<HFONT>(SendMessageA(wnd, WM_GETFONT, 0, 0)));
  TEXTMETRICA metrics{};
  if (dc.Get() == nullptr || !GetTextMetricsA(dc.Get(), &metrics))
    return 0;
  return metrics.tmAveCharWidth;
}

// A thumb message carries the thumb's position in 16 bits: past 32,767 the
// control would scroll elsewhere. Scrolls to the bar's 32-bit track position
// instead: vertically the position counts lines; horizontally it counts
// pixels, and the control scrolls by average characters, so a range that
// fits the message is left to the control (exact to the pixel). False when
// the control is to handle the message itself.
bool ScrollToTrackPosition(HWND wnd, int bar) {
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_TRACKPOS | SIF_POS | SIF_RANGE;
  if (!GetScrollInfo(wnd, bar, &info))
    return false;
  if (bar == SB_VERT) {
    const LRESULT first = SendMessageA(wnd, EM_GETFIRSTVISIBLELINE, 0, 0);
    SendMessageA(wnd, EM_LINESCROLL, 0, static_cast<LPARAM>(info.nTrackPos - first));
    return true;
  }
  if (info.nMax <= SHRT_MAX)
    return false;
  const int characterWidth = AverageCharacterWidth(wnd);
  if (characterWidth <= 0)
    return false;
  const int pixels = info.nTrackPos - info.nPos;
  const int half = characterWidth / 2;
  const int characters = (pixels + (pixels < 0 ? -half : half)) / characterWidth;
  SendMessageA(wnd, EM_LINESCROLL, static_cast<WPARAM>(characters), 0);
  return true;
}

// A byte that would end the window's text, break its line or draw as nothing.
bool IsControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }

// Appends Line to Text, its control bytes as the stand-in.
void AppendShownLine(std::string &text, const std::string &line) {
  const size_t start = text.size();
  text += line;
  std::replace_if(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), IsControlByte,
                  kControlStandIn);
}

} // namespace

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

bool TMemo::HoldsItsText() const {
  return HandleAllocated() && (GetWindowLongA(Handle(), GWL_STYLE) & ES_READONLY) != 0;
}

bool TMemo::WholeTextSelected() const {
  HWND wnd = Handle();
  DWORD start = 0, end = 0;
  SendMessageA(wnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  // The end of the text in the control's own units (not bytes, and not what
  // GetWindowTextLength guesses): the start of its last line plus its length.
  const LRESULT lastLine = SendMessageA(wnd, EM_GETLINECOUNT, 0, 0) - 1;
  const LRESULT lastStart = SendMessageA(wnd, EM_LINEINDEX, static_cast<WPARAM>(lastLine), 0);
  const LRESULT textEnd = lastStart + SendMessageA(wnd, EM_LINELENGTH, lastStart, 0);
  return start == 0 && end >= static_cast<DWORD>(textEnd);
}

std::string TMemo::Text() const {
  if (!HandleAllocated() || HoldsItsText())
    return text_;
  const int length = GetWindowTextLengthA(Handle());
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  const int got = GetWindowTextA(Handle(), buffer.data(), length + 1);
  return std::string(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0);
}

void TMemo::SetText(const std::string &text) {
  std::string shown;
  shown.reserve(text.size());
  size_t lineStart = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos;
       lineStart = end + 2, end = text.find("\r\n", lineStart)) {
    AppendShownLine(shown, text.substr(lineStart, end - lineStart));
    shown += "\r\n";
  }
  AppendShownLine(shown, text.substr(lineStart));
  ShowText(std::move(shown));
}

void TMemo::SetLines(const TStringList &lines) {
  std::string shown;
  for (const std::string &line : lines.Lines()) {
    AppendShownLine(shown, line);
    shown += "\r\n";
  }
  ShowText(std::move(shown));
}

void TMemo::ShowText(std::string shown) {
  HWND wnd = HandleNeeded();
  text_ = std::move(shown);
  if (wnd != nullptr && !SetWindowTextA(wnd, text_.c_str()))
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
  if (brush_.Empty())
    brush_.Reset(CreateSolidBrush(Color));
  if (brush_.Empty())
    return false;
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, Color);
  brush = brush_.Get();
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
  if ((message.Msg == WM_VSCROLL || message.Msg == WM_HSCROLL) && message.LParam == 0 &&
      (LOWORD(message.WParam) == SB_THUMBTRACK || LOWORD(message.WParam) == SB_THUMBPOSITION) &&
      ScrollToTrackPosition(wnd, message.Msg == WM_VSCROLL ? SB_VERT : SB_HORZ)) {
    message.Result = 0;
    return;
  }
  if (message.Msg == WM_COPY && HoldsItsText() && WholeTextSelected()) {
    message.Result = 0;
    PutTextOnClipboard(wnd, text_);
    return;
  }
  message.Result = CallPreviousWndProc(wnd, message);
}

} // namespace kestrin
