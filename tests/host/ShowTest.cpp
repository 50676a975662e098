// AnalyzeMemoryAndShow through the real Kestrin.dll: the all-clear box, the
// result window with the report AnalyzeMemory builds for the same logs, its
// owner and icon, a report with control bytes shown, copied and saved whole, and an
// error that leaves the call before anything shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/foundation/ScratchDir.h"
#include "support/framework/UiWatcher.h"
#include "support/host/KestrinHost.h"
#include "support/host/RecordingLines.h"
#include "support/leakreport/LogFiles.h"
#include "support/leakreport/ShownReport.h"
#include "support/win32file/TestFiles.h"

using namespace kestrin_test;

namespace {

// A result window of this thread (other processes may show theirs).
bool ResultWindowShown() {
  for (HWND wnd : ThreadWindows(GetCurrentThreadId()))
    if (WindowClass(wnd) == "TKestrinForm")
      return true;
  return false;
}

class ShowTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dll.Ok()); }

  // Writes the two logs under the names Later and Baseline.
  void WriteLogs(const std::vector<std::string> &laterLines,
                 const std::vector<std::string> &baselineLines) {
    WriteBytes(later, CrLfLines(laterLines));
    WriteBytes(baseline, CrLfLines(baselineLines));
  }
  // The report AnalyzeMemory gives for the logs, as the window must show it.
  std::string ExpectedText() {
    RecordingLines lines;
    dll.AnalyzeMemory(later.c_str(), baseline.c_str(), lines.Interface());
    std::string text;
    for (const std::string &line : lines.Lines())
      text += line + "\r\n";
    return text;
  }

  KestrinLibrary dll;
  ScratchDir dir{"KestrinShow"};
  std::string later = dir.File("later.log");
  std::string baseline = dir.File("baseline.log");
};

} // namespace

TEST_F(ShowTest, IdenticalLogsShowOnlyTheAllClearBoxAndReturnTrueAfterIt) {
  WriteLogs({EntryLine(0x1000), EntryLine(0x2000)}, {EntryLine(0x2000), EntryLine(0x1000)});
  TestWindow host("host", 100, 100, 400, 300);
  SetActiveWindow(host.Handle());
  std::string caption, text;
  bool formSeen = false;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND box = w.WaitForWindow("#32770", nullptr);
    if (box == nullptr)
      return;
    caption = WindowText(box);
    text = DialogItemText(box, 0xFFFF);
    for (HWND wnd : ThreadWindows(w.WatchedThread()))
      formSeen = formSeen || WindowClass(wnd) == "TKestrinForm";
    PressButton(box, IDOK);
  });
  const unsigned char result =
      dll.AnalyzeMemoryAndShow(later.c_str(), baseline.c_str(), host.Handle());
  watcher.Finish();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(caption, "信息");
  EXPECT_EQ(text, "内存使用正常！");
  EXPECT_FALSE(formSeen);
  EXPECT_TRUE(IsWindowEnabled(host.Handle()));
}

TEST_F(ShowTest, ADifferenceShowsTheReportWindowOwnedByTheHostWithItsIcon) {
  // Addresses below 64 KiB are never readable: their description is fixed.
  WriteLogs({EntryLine(0x1000, "24"), EntryLine(0x3000)}, {EntryLine(0x3000), EntryLine(0x5000)});
  const std::string expected = ExpectedText();
  ASSERT_NE(expected.find("00001000\t24"), std::string::npos) << expected;
  TestWindow host("host", 100, 100, 400, 300);
  struct Case {
    const char *name;
    HWND owner;
  } cases[] = {{"owned by the host", host.Handle()}, {"no owner", nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HWND owner = reinterpret_cast<HWND>(1);
    std::string text;
    bool hasIcon = false, hostDisabled = false;
    UiWatcher watcher([&](UiWatcher &w) {
      HWND form = w.WaitForWindow("TKestrinForm", "内存检测结果");
      if (form == nullptr)
        return;
      owner = GetWindow(form, GW_OWNER);
      text = WindowText(GetWindow(form, GW_CHILD));
      hasIcon = SendMessageA(form, WM_GETICON, ICON_BIG, 0) != 0 &&
                SendMessageA(form, WM_GETICON, ICON_SMALL, 0) != 0;
      hostDisabled = !IsWindowEnabled(host.Handle());
      PostMessageA(form, WM_CLOSE, 0, 0);
    });
    const unsigned char result = dll.AnalyzeMemoryAndShow(later.c_str(), baseline.c_str(), c.owner);
    watcher.Finish();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(owner, c.owner);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(hasIcon);
    EXPECT_TRUE(hostDisabled);
    EXPECT_TRUE(IsWindowEnabled(host.Handle()));
    EXPECT_FALSE(ResultWindowShown()) << "the window is freed";
  }
}

// A later log's bytes are copied into the report as they stand, a NUL, an
// LF without CR and other control bytes too, and so is a counted string's
// text, CR and LF included. The host's list gets them exactly; the window
// shows each as its stand-in, one line per report line, in its text, its
// copy and its saved file.
TEST_F(ShowTest, ControlBytesInALogLineOrAStringBreakNoLineOfTheWindowItsCopyOrItsSave) {
  const std::string withNul("ab\0cd", 5);
  const std::string withControls = "\x01"
                                   "2\n4\x1F";
  const std::string text = "cr\rlf\ncrlf\r\n\x01\x1F\tend";
  const std::string record = std::string("\x01\0\0\0", 4) + std::string(1, char(text.size())) +
                             std::string(3, '\0') + text + '\0';
  const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record.data()));
  WriteLogs({EntryLine(0x30, withNul), EntryLine(0x40, withControls), EntryLine(at, "24       "),
             EntryLine(0x3000)},
            {EntryLine(0x3000), EntryLine(0x5000)});
  RecordingLines list;
  dll.AnalyzeMemory(later.c_str(), baseline.c_str(), list.Interface());
  ASSERT_EQ(list.Lines().size(), 8u);
  EXPECT_EQ(list.Lines()[1].substr(0, 14), "00000030\t" + withNul);
  EXPECT_EQ(list.Lines()[2].substr(0, 14), "00000040\t" + withControls);
  EXPECT_EQ(list.Lines()[3], EntryLine(at, "24       ") + "Ｓ\t" + text);
  const std::string expected = ShownReportText(list.Lines());
  ASSERT_NE(expected.find("00000030\tab.cd"), std::string::npos) << expected;
  ASSERT_NE(expected.find("00000040\t.2.4."), std::string::npos) << expected;
  ASSERT_NE(expected.find("Ｓ\tcr.lf.crlf....\tend\r\n"), std::string::npos) << expected;

  const std::string saved = dir.File("report.TXT");
  std::string shown, copied;
  LRESULT lineCount = 0;
  EmptyTheClipboard();
  UiWatcher watcher([&](UiWatcher &w) {
    HWND form = w.WaitForWindow("TKestrinForm", "内存检测结果");
    if (form == nullptr)
      return;
    HWND memo = GetWindow(form, GW_CHILD);
    shown = WindowText(memo);
    lineCount = SendMessageA(memo, EM_GETLINECOUNT, 0, 0);
    if (ChooseFromContextMenu(w, memo, 'c')) {
      w.WaitUntil([&] { return IsClipboardFormatAvailable(CF_TEXT); }, "text on the clipboard");
      copied = ClipboardText();
    }
    if (HWND dialog = SaveThroughContextMenu(w, memo, 's', "导出文本", saved))
      w.WaitUntil([&] { return !IsWindow(dialog); }, "the dialog to close");
    PostMessageA(form, WM_CLOSE, 0, 0);
  });
  dll.AnalyzeMemoryAndShow(later.c_str(), baseline.c_str(), nullptr);
  watcher.Finish();
  EmptyTheClipboard();
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(lineCount, static_cast<LRESULT>(list.Lines().size() + 1));
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(ReadBytes(saved), expected);
}

TEST_F(ShowTest, AMissingLogRaisesAfterCleanUpAndShowsNothing) {
  WriteBytes(later, CrLfLines({EntryLine(0x1000)}));
  TestWindow host("host", 100, 100, 400, 300);
  const auto error = CatchKestrinError(
      [&] { dll.AnalyzeMemoryAndShow(later.c_str(), baseline.c_str(), host.Handle()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->className, "EWin32FileError");
  EXPECT_EQ(error->message, "文件 " + baseline + " 不存在");
  EXPECT_EQ(ThreadWindows(GetCurrentThreadId()).size(), 1u) << "only the host's window";
  EXPECT_TRUE(IsWindowEnabled(host.Handle()));
}
