// The result window under a display: its settings as the user sees them,
// its font's glyphs, its owner, the exact text, copy, save (the dialog driven
// by the test), a save that fails while the window stays open, and a report
// with NULs and bytes that are no GBK, shown, copied and saved unchanged.
#include "leakreport/KestrinForm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "support/foundation/ScratchDir.h"
#include "support/framework/UiWatcher.h"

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
// class name read from memory, a line of a NUL alone), a line cut at its 18th
// byte inside a double-byte character and followed by a mark, and bytes that
// are no GBK sequence.
TStringList HostileReportLines() {
  const std::string nul(1, '\0');
  TStringList lines;
  lines.Add("未释放的内存：");
  lines.Add("00000030\tab" + nul + "cd\xA3\xD8");
  lines.Add(nul);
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

// What the window shows, copies and saves for Lines: each line followed by
// CR LF, a NUL as its stand-in, every other byte as it is.
std::string ShownText(const TStringList &lines) {
  std::string text = lines.Text();
  for (char &c : text)
    if (c == '\0')
      c = '.';
  return text;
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

// The control holds its text as UTF-16 and ends it at a NUL: the window
// must show every line, and keep the bytes it was given across a re-creation.
TEST(KestrinForm, ShowsEveryLineOfAReportWithNulsAndKeepsItsBytes) {
  TestWindow host("host", 10, 10, 300, 200);
  const TStringList lines = HostileReportLines();
  TKestrinForm form;
  form.InfoMemo.SetLines(lines);
  const std::string shown = WindowText(form.InfoMemo.Handle());
  EXPECT_NE(shown.find("00000030\tab.cd"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r\n.\r\n00000040\t"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 30), "之前分配的内存：\r\n00B00010\r\n\r\n");
  EXPECT_EQ(form.InfoMemo.Text(), ShownText(lines));
  form.SetOwnerWnd(host.Handle());
  EXPECT_EQ(form.InfoMemo.Text(), ShownText(lines)) << "after a re-creation";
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
  EXPECT_EQ(copied, ShownText(lines));
  EXPECT_EQ(ReadBytes(name), ShownText(lines));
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
