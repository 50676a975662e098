// The result window under a display: its settings as the user sees them,
// its font's glyphs, its owner, the exact text, copy, save (the dialog driven
// by the test), a save that fails while the window stays open, and a report
// with control bytes (shown, copied and saved as full stops) and bytes that
// are no GBK (shown, copied and saved unchanged).
#include "leakreport/KestrinForm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/foundation/ScratchDir.h"
#include "support/framework/UiWatcher.h"
#include "support/leakreport/ShownReport.h"

using namespace kestrin;
using namespace kestrin_test;

namespace {

TStringList ReportLines() {
  TStringList lines;
  lines.Add("未释放的内存：");
  lines.Add("00A41B30\t24       \xA3\xC3\tTKestrinForm");
  lines.Add("00A41B60\t1\t" + std::string(300, 'x')); // longer than the window is wide
  lines.Add("");
  lines.Add("之前分配的内存：");
  lines.Add("00B00010");
  lines.Add("");
  return lines;
}

// A report as the comparison may give it: NULs (copied from a later log, in a
// class name read from memory, a line of a NUL alone), CR, LF and other
// control bytes (in a counted string's text, in a name, a line of a CR
// alone), a line cut at its 18th byte inside a double-byte character and
// followed by a mark, and bytes that are no GBK sequence.
TStringList HostileReportLines() {
  const std::string nul(1, '\0');
  TStringList lines;
  lines.Add("未释放的内存：");
  lines.Add("00000030\tab" + nul + "cd\xA3\xD8");
  lines.Add(nul);
  lines.Add("00000038\t24       \xA3\xD3\tline\r\nbreak\rcr\nlf\x01one\x1Fus\ttab");
  lines.Add("00000048\t16       \xA3\xC3\tT\x01\r\n\x1F\nName");
  lines.Add("\r");
  lines.Add("00000040\t12345678\xB3\xA3\xD8");
  lines.Add("00A41B30\t24       \xA3\xC3\tT" + nul + nul +
            "\xFF\x81\x7F\x80"
            "Order\xFE");
  lines.Add("");
  lines.Add("之前分配的内存：");
  lines.Add("00B00010");
  lines.Add("");
  return lines;
}

std::string ReadBytes(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Text drawn alone in black on white with Font into a small bitmap: its
// pixels, row by row.
std::vector<uint32_t> DrawAlone(HFONT font, const std::string &text) {
  const int side = 40;
  struct TDcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
  };
  struct TObjectDeleter {
    void operator()(HGDIOBJ object) const { DeleteObject(object); }
  };
  std::unique_ptr<std::remove_pointer<HDC>::type, TDcDeleter> dc(CreateCompatibleDC(nullptr));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = side;
  info.bmiHeader.biHeight = -side;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void *bits = nullptr;
  std::unique_ptr<void, TObjectDeleter> bitmap(
      CreateDIBSection(dc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!dc || !bitmap || bits == nullptr) {
    ADD_FAILURE() << "no bitmap to draw into";
    return {};
  }
  HGDIOBJ oldBitmap = SelectObject(dc.get(), bitmap.get());
  HGDIOBJ oldFont = SelectObject(dc.get(), font);
  RECT all{0, 0, side, side};
  FillRect(dc.get(), &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetTextColor(dc.get(), RGB(0, 0, 0));
  SetBkMode(dc.get(), TRANSPARENT);
  TextOutA(dc.get(), 4, 4, text.data(), static_cast<int>(text.size()));
  GdiFlush();
  const uint32_t *pixels = static_cast<const uint32_t *>(bits);
  std::vector<uint32_t> picture(pixels, pixels + side * side);
  SelectObject(dc.get(), oldFont);
  SelectObject(dc.get(), oldBitmap);
  for (uint32_t &pixel : picture)
    pixel &= 0x00FFFFFF;
  return picture;
}

// The result window of the watched thread, once it is shown.
HWND WaitForResultWindow(UiWatcher &w) { return w.WaitForWindow("TKestrinForm", "内存检测结果"); }

// Chooses "保存" in the result window Form, types Name into the save dialog
// and presses Save; returns the dialog (still open if it objects), or null
// when the menu or the dialog did not come.
HWND SaveThroughDialog(UiWatcher &w, HWND form, const std::string &name) {
  return SaveThroughContextMenu(w, GetWindow(form, GW_CHILD), 's', "导出文本", name);
}

} // namespace

TEST(KestrinForm, ShowsTheReportAsTheSettingsSayOwnedByTheHostWindow) {
  TestWindow host("host", 10, 10, 300, 200);
  const TStringList lines = ReportLines();
  struct Seen {
    HWND owner = nullptr;
    RECT client{}, window{}, memo{};
    LONG style = 0, memoStyle = 0;
    std::string memoClass, text;
    LOGFONTA font{};
    COLORREF background = 0;
    bool hostDisabled = false;
  } seen;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = WaitForResultWindow(w);
    if (form == nullptr)
      return;
    HWND memo = GetWindow(form, GW_CHILD);
    ASSERT_NE(memo, nullptr);
    seen.owner = GetWindow(form, GW_OWNER);
    GetClientRect(form, &seen.client);
    GetWindowRect(form, &seen.window);
    GetWindowRect(memo, &seen.memo);
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT *>(&seen.memo), 2);
    seen.style = GetWindowLongA(form, GWL_STYLE);
    seen.memoStyle = GetWindowLongA(memo, GWL_STYLE);
    seen.memoClass = WindowClass(memo);
    seen.text = WindowText(memo);
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(memo, WM_GETFONT, 0, 0));
    GetObjectA(font, sizeof seen.font, &seen.font);
    seen.hostDisabled = !IsWindowEnabled(host.Handle());
    // Painted: the update region is empty once the paint has begun, and a
    // sent message is handled only after the paint has ended.
    w.WaitUntil([&] { return GetUpdateRect(memo, nullptr, FALSE) == FALSE; }, "the memo painted");
    SendMessageA(memo, WM_NULL, 0, 0);
    RECT inside{};
    GetClientRect(memo, &inside);
    HDC dc = GetDC(memo);
    seen.background = GetPixel(dc, inside.right - 3, inside.bottom - 3);
    ReleaseDC(memo, dc);
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  ShowReport(lines, host.Handle());
  watcher.Finish();

  EXPECT_EQ(seen.owner, host.Handle());
  EXPECT_EQ(seen.client.right, ScaleToDpi(465));
  EXPECT_EQ(seen.client.bottom, ScaleToDpi(318));
  const int desktopX =
      GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN) / 2;
  const int desktopY =
      GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN) / 2;
  EXPECT_NEAR((seen.window.left + seen.window.right) / 2, desktopX, 1);
  EXPECT_NEAR((seen.window.top + seen.window.bottom) / 2, desktopY, 1);
  EXPECT_TRUE(seen.style & WS_THICKFRAME);
  EXPECT_TRUE(seen.style & WS_SYSMENU);
  EXPECT_FALSE(seen.style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
  EXPECT_TRUE(seen.hostDisabled);
  EXPECT_TRUE(IsWindowEnabled(host.Handle()));

  EXPECT_STRCASEEQ(seen.memoClass.c_str(), "Edit");
  const LONG wanted = ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL | WS_HSCROLL | WS_VSCROLL;
  EXPECT_EQ(seen.memoStyle & wanted, wanted);
  // One pixel of the form's inner border on every side.
  EXPECT_EQ(seen.memo.left, 1);
  EXPECT_EQ(seen.memo.top, 1);
  EXPECT_EQ(seen.memo.right, seen.client.right - 1);
  EXPECT_EQ(seen.memo.bottom, seen.client.bottom - 1);
  EXPECT_EQ(seen.text, lines.Text());
  EXPECT_EQ(seen.text.substr(seen.text.size() - 12), "00B00010\r\n\r\n");
  EXPECT_STREQ(seen.font.lfFaceName, "宋体");
  EXPECT_EQ(seen.font.lfHeight, -ScaleToDpi(12));
  EXPECT_EQ(seen.font.lfCharSet, GB2312_CHARSET);
  EXPECT_EQ(seen.background, 0x00EEFFFFu) << "pale yellow";
}

// Drags the thumb of Memo's vertical (or horizontal) scroll bar with the
// mouse, as a user does: presses it, moves in steps to Fraction of the track
// (1: its far end, and on past it) and lets go.
void DragThumb(UiWatcher &w, HWND memo, double fraction, bool vertical = true) {
  SCROLLBARINFO bar{};
  bar.cbSize = sizeof bar;
  ASSERT_TRUE(GetScrollBarInfo(memo, vertical ? OBJID_VSCROLL : OBJID_HSCROLL, &bar));
  // Along the bar and across it, in screen pixels.
  const RECT &r = bar.rcScrollBar;
  const int across = vertical ? (r.left + r.right) / 2 : (r.top + r.bottom) / 2;
  const int start = vertical ? r.top : r.left, end = vertical ? r.bottom : r.right;
  const int arrow = GetSystemMetrics(vertical ? SM_CYVSCROLL : SM_CXHSCROLL);
  const int thumb = bar.xyThumbBottom - bar.xyThumbTop;
  const int grab = start + (bar.xyThumbTop + bar.xyThumbBottom) / 2;
  const int target = start + arrow + thumb / 2 +
                     static_cast<int>(fraction * (end - start - 2 * arrow - thumb) + 0.5);
  const int beyond = target + (fraction >= 1 ? 40 : 0);
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN),
            screenHeight = GetSystemMetrics(SM_CYSCREEN);
  const auto send = [&](int along, DWORD flags) {
    const int x = vertical ? across : along, y = vertical ? along : across;
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = (x * 65536 + screenWidth / 2) / screenWidth;
    input.mi.dy = (y * 65536 + screenHeight / 2) / screenHeight;
    input.mi.dwFlags = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE | flags;
    SendInput(1, &input, sizeof input);
    Sleep(30);
  };
  send(grab, 0);
  // The bar tracks the drag with the mouse captured, from the button's press
  // to its release: the drag has ended when the window lets the mouse go.
  const auto captured = [&w] {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(w.WatchedThread(), &info) && info.hwndCapture != nullptr;
  };
  send(grab, MOUSEEVENTF_LEFTDOWN);
  w.WaitUntil(captured, "the thumb taken");
  for (int step = 1; step <= 10; ++step)
    send(grab + (target - grab) * step / 10, 0);
  send(beyond, 0);
  send(beyond, MOUSEEVENTF_LEFTUP);
  w.WaitUntil([&] { return !captured(); }, "the thumb let go");
}

// The mouse goes to whichever window is on top under it: Form goes on top,
// into the screen's corner, away from where other tests' windows show.
void PutOnTopInTheCorner(HWND form) {
  RECT bounds{};
  GetWindowRect(form, &bounds);
  SetWindowPos(form, HWND_TOPMOST, GetSystemMetrics(SM_CXSCREEN) - (bounds.right - bounds.left),
               GetSystemMetrics(SM_CYSCREEN) - (bounds.bottom - bounds.top), 0, 0,
               SWP_NOSIZE | SWP_NOACTIVATE);
}

// The width of an x in Memo's font.
int WidthOfAnX(HWND memo) {
  HDC dc = GetDC(memo);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(memo, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32A(dc, "x", 1, &size);
  SelectObject(dc, old);
  ReleaseDC(memo, dc);
  return size.cx > 0 ? size.cx : 1;
}

// A thumb's position is a 16-bit word of the scroll message: past line
// 32,767, or 32,767 pixels into a long line, the window must take the bar's
// 32-bit track position, or a drag shows another part of the report.
TEST(KestrinForm, ItsThumbsDraggedAnywhereShowThatPartOfALongReport) {
  const int count = 100000, width = 30000, longLine = 5;
  TStringList lines;
  for (int i = 0; i < count; ++i)
    lines.Add(i == longLine ? std::string(width, 'x') + "END" : "line " + std::to_string(i));
  struct Seen {
    bool vertical;
    double fraction;   // 0.2 and 0.1: within 16 bits
    int position = -1; // the bar's position after the drag
    unsigned page = 0; // and its page and maximum
    int maximum = 0;
    int offset = -1000;    // the text's distance from where the bar says (lines, pixels)
    bool endShown = false; // the last line, or the long line's end, on the screen
  } seen[] = {{true, 0.2}, {true, 0.45}, {true, 1.0}, {false, 0.1}, {false, 0.45}, {false, 1.0}};
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = WaitForResultWindow(w);
    if (form == nullptr)
      return;
    PutOnTopInTheCorner(form);
    HWND memo = GetWindow(form, GW_CHILD);
    RECT client{};
    GetClientRect(memo, &client);
    // Drawing positions come in 16 bits: only characters near the screen
    // can be asked where they are.
    const auto drawnAt = [memo](LRESULT character) {
      const LRESULT at = SendMessageA(memo, EM_POSFROMCHAR, static_cast<WPARAM>(character), 0);
      return at == -1 ? POINT{-30000, -30000}
                      : POINT{static_cast<short>(LOWORD(at)), static_cast<short>(HIWORD(at))};
    };
    const auto onScreen = [&client](POINT p) {
      return p.x >= 0 && p.x < client.right && p.y >= 0 && p.y < client.bottom;
    };
    for (Seen &s : seen) {
      SendMessageA(memo, EM_LINESCROLL, static_cast<WPARAM>(-width), -count); // the top left
      DragThumb(w, memo, s.fraction, s.vertical);
      SCROLLINFO info{};
      info.cbSize = sizeof info;
      info.fMask = SIF_ALL;
      GetScrollInfo(memo, s.vertical ? SB_VERT : SB_HORZ, &info);
      s.position = info.nPos;
      s.page = info.nPage;
      s.maximum = info.nMax;
      if (s.vertical) {
        s.offset = static_cast<int>(SendMessageA(memo, EM_GETFIRSTVISIBLELINE, 0, 0)) - s.position;
        s.endShown = onScreen(drawnAt(SendMessageA(memo, EM_LINEINDEX, count - 1, 0)));
      } else {
        const LRESULT start = SendMessageA(memo, EM_LINEINDEX, longLine, 0);
        s.offset = drawnAt(start + info.nPos / WidthOfAnX(memo)).x;
        s.endShown = onScreen(drawnAt(start + width + 2));
      }
    }
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  ShowReport(lines, nullptr);
  watcher.Finish();

  for (const Seen &s : seen) {
    SCOPED_TRACE(std::string(s.vertical ? "down " : "sideways ") + std::to_string(s.fraction));
    // At the far end the end is shown; elsewhere the part that far along, to
    // a few pixels of the track (a drag under load can end a pixel or two off
    // its aim: 3 % of the way; a position taken in 16 bits is off by far
    // more, or at line 0); the text stands where the thumb is (to a
    // character sideways, where the window scrolls by characters).
    const int furthest = s.maximum - static_cast<int>(s.page) + 1;
    EXPECT_EQ(s.endShown, s.fraction >= 1) << "bar position " << s.position;
    EXPECT_NEAR(static_cast<double>(s.position), s.fraction * furthest, 0.03 * furthest);
    EXPECT_NEAR(s.offset, 0, s.vertical ? 0 : 12);
  }
}

// A font without a character's glyph draws nothing or the same box for every
// such character: each must draw a picture of its own.
TEST(KestrinForm, ItsFontDrawsDigitsLatinLettersAndChineseEachAsItsOwnGlyph) {
  TKestrinForm form;
  form.InfoMemo.SetLines(ReportLines());
  HFONT font = reinterpret_cast<HFONT>(SendMessageA(form.InfoMemo.Handle(), WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  const std::string texts[] = {"0", "8", "A", "T", "r", "内", "存"};
  std::vector<std::vector<uint32_t>> pictures;
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    const std::vector<uint32_t> picture = DrawAlone(font, text);
    size_t inked = 0;
    for (uint32_t pixel : picture)
      inked += pixel != 0x00FFFFFF;
    EXPECT_GT(inked, 0u) << "nothing drawn";
    for (size_t i = 0; i < pictures.size(); ++i)
      EXPECT_TRUE(picture != pictures[i]) << "drawn as " << texts[i] << " is";
    pictures.push_back(picture);
  }
}

TEST(KestrinForm, WithoutOwnerWndHasNoOwnerAndANewOwnerRecreatesTheWindow) {
  TestWindow host("host", 10, 10, 300, 200);
  TKestrinForm form;
  form.SetOwnerWnd(nullptr);
  form.InfoMemo.SetLines(ReportLines());
  HWND first = form.Handle();
  EXPECT_EQ(GetWindow(first, GW_OWNER), nullptr);
  form.SetOwnerWnd(host.Handle());
  EXPECT_FALSE(IsWindow(first));
  EXPECT_EQ(GetWindow(form.Handle(), GW_OWNER), host.Handle());
  EXPECT_EQ(form.InfoMemo.Text(), ReportLines().Text()) << "the text survives";
}

TEST(KestrinForm, CopyPutsTheWholeTextOnTheClipboardAndSelectsIt) {
  EmptyTheClipboard();
  const TStringList lines = ReportLines();
  std::string copied;
  DWORD selStart = 1, selEnd = 0;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = WaitForResultWindow(w);
    if (form == nullptr)
      return;
    HWND memo = GetWindow(form, GW_CHILD);
    if (ChooseFromContextMenu(w, memo, 'c')) {
      w.WaitUntil([&] { return IsClipboardFormatAvailable(CF_TEXT); }, "text on the clipboard");
      copied = ClipboardText();
      SendMessageA(memo, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                   reinterpret_cast<LPARAM>(&selEnd));
    }
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  ShowReport(lines, nullptr);
  watcher.Finish();
  EmptyTheClipboard(); // nothing of this process left for others to ask for
  EXPECT_EQ(copied, lines.Text());
  EXPECT_EQ(selStart, 0u);
  // The selection counts characters, a Chinese one as one.
  const std::string text = lines.Text();
  const int characters =
      MultiByteToWideChar(936, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  EXPECT_EQ(selEnd, static_cast<DWORD>(characters)) << "the selection stays on all the text";
}

TEST(KestrinForm, SaveWritesTheTextAsGbkWithCrLf) {
  ScratchDir dir("KestrinForm");
  const std::string name = dir.File("报告");
  const TStringList lines = ReportLines();
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = WaitForResultWindow(w);
    if (form == nullptr)
      return;
    if (HWND dialog = SaveThroughDialog(w, form, name)) {
      w.WaitUntil([&] { return !IsWindow(dialog); }, "the dialog to close");
    }
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  ShowReport(lines, nullptr);
  watcher.Finish();
  // The default extension is added to a name without one.
  EXPECT_EQ(ReadBytes(name + ".TXT"), lines.Text());
}

// The control holds its text as UTF-16, ends it at a NUL and breaks lines at
// CR LF: the window must show every line as one line, and keep the bytes it
// was given across a re-creation.
TEST(KestrinForm, ShowsEveryLineOfAReportWithControlBytesAsOneLineAndKeepsItsBytes) {
  TestWindow host("host", 10, 10, 300, 200);
  const TStringList lines = HostileReportLines();
  TKestrinForm form;
  form.InfoMemo.SetLines(lines);
  const std::string shown = WindowText(form.InfoMemo.Handle());
  EXPECT_NE(shown.find("00000030\tab.cd"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r\n.\r\n00000038\t"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\tline..break.cr.lf.one.us\ttab\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\tT.....Name\r\n.\r\n00000040\t"), std::string::npos) << shown;
  // One line of the control per report line, and the empty one after the
  // last CR LF.
  EXPECT_EQ(SendMessageA(form.InfoMemo.Handle(), EM_GETLINECOUNT, 0, 0),
            static_cast<LRESULT>(lines.Lines().size() + 1));
  EXPECT_EQ(shown.substr(shown.size() - 30), "之前分配的内存：\r\n00B00010\r\n\r\n");
  EXPECT_EQ(form.InfoMemo.Text(), ShownReportText(lines.Lines()));
  form.SetOwnerWnd(host.Handle());
  EXPECT_EQ(form.InfoMemo.Text(), ShownReportText(lines.Lines())) << "after a re-creation";
}

TEST(KestrinForm, CopyAndSaveGiveTheReportsOwnBytesWithCrLf) {
  ScratchDir dir("KestrinForm");
  const std::string name = dir.File("hostile.TXT");
  const TStringList lines = HostileReportLines();
  EmptyTheClipboard();
  std::string copied;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = WaitForResultWindow(w);
    if (form == nullptr)
      return;
    if (ChooseFromContextMenu(w, GetWindow(form, GW_CHILD), 'c')) {
      w.WaitUntil([&] { return IsClipboardFormatAvailable(CF_TEXT); }, "text on the clipboard");
      copied = ClipboardText();
    }
    if (HWND dialog = SaveThroughDialog(w, form, name))
      w.WaitUntil([&] { return !IsWindow(dialog); }, "the dialog to close");
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  ShowReport(lines, nullptr);
  watcher.Finish();
  EmptyTheClipboard();
  EXPECT_EQ(copied, ShownReportText(lines.Lines()));
  EXPECT_EQ(ReadBytes(name), ShownReportText(lines.Lines()));
}

TEST(KestrinForm, ACopyWhileAnotherHoldsTheClipboardIsShownInABoxAndTheWindowStaysOpen) {
  std::string errorText;
  bool stillOpen = false;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = WaitForResultWindow(w);
    if (form == nullptr)
      return;
    if (OpenClipboard(nullptr)) {
      if (ChooseFromContextMenu(w, GetWindow(form, GW_CHILD), 'c')) {
        if (HWND box = w.WaitForWindow("#32770", "Kestrin")) {
          errorText = DialogItemText(box, 0xFFFF);
          PressButton(box, IDOK);
          w.WaitUntil([&] { return !IsWindow(box); }, "the error box to close");
        }
      }
      CloseClipboard();
    }
    stillOpen = IsWindowVisible(form) != FALSE;
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  ShowReport(ReportLines(), nullptr);
  watcher.Finish();
  EXPECT_EQ(errorText.find("复制到剪贴板错误\r\n错误号："), 0u) << errorText;
  EXPECT_TRUE(stillOpen);
}

TEST(KestrinForm, AFailedSaveIsShownInABoxAndTheWindowStaysOpen) {
  ScratchDir dir("KestrinForm");
  const std::string name = dir.Touch("held.TXT");
  // Held open without sharing: it cannot be replaced.
  HANDLE held = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string errorText;
  bool askedToOverwrite = false, stillOpen = false;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = WaitForResultWindow(w);
    if (form == nullptr)
      return;
    if (HWND dialog = SaveThroughDialog(w, form, name)) {
      // The dialog asks before replacing an existing file.
      if (HWND confirm = w.WaitForWindow("#32770", nullptr, 10000, dialog)) {
        askedToOverwrite = GetWindow(confirm, GW_OWNER) == dialog;
        PressButton(confirm, IDYES);
      }
      if (HWND box = w.WaitForWindow("#32770", "Kestrin")) {
        errorText = DialogItemText(box, 0xFFFF);
        PressButton(box, IDOK);
        w.WaitUntil([&] { return !IsWindow(box); }, "the error box to close");
      }
    }
    stillOpen = IsWindowVisible(form) != FALSE;
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  ShowReport(ReportLines(), nullptr);
  watcher.Finish();
  CloseHandle(held);
  EXPECT_TRUE(askedToOverwrite);
  EXPECT_EQ(errorText.find("创建文件 " + name + " 错误\r\n错误号：32\r\n"), 0u) << errorText;
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(ReadBytes(name), "");
}

TEST(KestrinForm, TheDialogRefusesAFolderThatDoesNotExist) {
  ScratchDir dir("KestrinForm");
  const std::string name = dir.File("missing\\report.TXT");
  bool refused = false, errorBoxShown = false;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = WaitForResultWindow(w);
    if (form == nullptr)
      return;
    if (HWND dialog = SaveThroughDialog(w, form, name)) {
      // The dialog says so in a box of its own and stays open.
      if (HWND complaint = w.WaitForWindow("#32770", nullptr, 10000, dialog)) {
        refused = GetWindow(complaint, GW_OWNER) == dialog;
        errorBoxShown = WindowText(complaint) == "Kestrin";
        PressButton(complaint, IDOK);
        w.WaitUntil([&] { return !IsWindow(complaint); }, "the complaint to close");
      }
      PressButton(dialog, IDCANCEL);
      w.WaitUntil([&] { return !IsWindow(dialog); }, "the dialog to close");
    }
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  ShowReport(ReportLines(), nullptr);
  watcher.Finish();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(errorBoxShown) << "the dialog must not hand the name on";
  EXPECT_EQ(GetFileAttributesA(name.c_str()), INVALID_FILE_ATTRIBUTES);
}
