// The host kit's leak check (kestrin_check.h): baseline now, check later,
// against one heap or every heap of the process, with the logs deleted or
// kept, and a log that cannot be written as an error value.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrin_check.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/RecordingLines.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::PathExists;
using kestrin_test::RecordingLines;
using kestrin_test::ScratchDir;

namespace {

std::string Hex8(const void *address) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X",
                static_cast<unsigned>(reinterpret_cast<UINT_PTR>(address)));
  return text;
}

bool Holds(const RecordingLines &lines, const std::string &start) {
  for (const std::string &line : lines.Lines())
    if (line.compare(0, start.size(), start) == 0)
      return true;
  return false;
}

TEST(KitCheck, FindsWhatWasAllocatedSinceTheBaselineInOneHeapOrAll) {
  for (bool wholeProcess : {false, true}) {
    ScratchDir dir("KitCheck");
    HANDLE heap = HeapCreate(0, 0, 0);
    void *before = HeapAlloc(heap, 0, 24);
    KestrinLeakCheck check;
    ASSERT_EQ(
        static_cast<DWORD>(ERROR_SUCCESS),
        KestrinCheckBegin(&check, wholeProcess ? nullptr : heap, dir.Path().c_str(), nullptr));
    EXPECT_TRUE(PathExists(check.BaselineLog));
    EXPECT_STREQ("", check.LaterLog) << "made only when it is written";
    void *leak = HeapAlloc(heap, 0, 40);
    HeapFree(heap, 0, before);
    RecordingLines lines;
    KestrinError error;
    EXPECT_EQ(0, KestrinCheckEnd(&check, lines.Interface(), nullptr, &error)) << wholeProcess;
    EXPECT_STREQ("", error.ClassName);
    EXPECT_TRUE(Holds(lines, Hex8(leak) + "\t")) << wholeProcess;
    EXPECT_TRUE(Holds(lines, Hex8(before))) << "left over, " << wholeProcess;
    EXPECT_FALSE(PathExists(check.BaselineLog));
    EXPECT_FALSE(PathExists(check.LaterLog));
    // The check is over.
    EXPECT_EQ(-1, KestrinCheckEnd(&check, lines.Interface(), nullptr, &error));
    HeapDestroy(heap);
  }
}

TEST(KitCheck, KeepsTheLogsWhenAskedAndAgreesWhenNothingChanged) {
  // Asked in the options, or by setting KeepLogs between the two calls.
  for (bool inOptions : {true, false}) {
    ScratchDir dir("KitCheckKeep");
    HANDLE heap = HeapCreate(0, 0, 0);
    HeapAlloc(heap, 0, 24);
    KestrinLeakCheck check;
    const KestrinCheckOptions keep = {1, nullptr};
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              KestrinCheckBegin(&check, heap, dir.Path().c_str(), inOptions ? &keep : nullptr));
    if (!inOptions)
      check.KeepLogs = 1;
    RecordingLines lines;
    EXPECT_EQ(1, KestrinCheckEnd(&check, lines.Interface(), nullptr, nullptr));
    EXPECT_EQ("内存使用正常！", lines.Lines().at(0));
    EXPECT_TRUE(PathExists(check.BaselineLog)) << inOptions;
    EXPECT_TRUE(PathExists(check.LaterLog)) << inOptions;
    DeleteFileA(check.BaselineLog);
    DeleteFileA(check.LaterLog);
    HeapDestroy(heap);
  }
}

// The writer's options reach both logs: a filter that leaves out a block
// the host knows of hides it in the report, and its progress is asked.
struct FilterState {
  ULONG_PTR hidden = 0;
  int calls = 0;
  int progress = 0;
  bool stopLater = false;
};

SIZE_T __stdcall DropHidden(void *context, ULONG_PTR *pairs, SIZE_T count) {
  auto *state = static_cast<FilterState *>(context);
  ++state->calls;
  SIZE_T kept = 0;
  for (SIZE_T i = 0; i < count; ++i)
    if (pairs[2 * i] != state->hidden) {
      pairs[2 * kept] = pairs[2 * i];
      pairs[2 * kept + 1] = pairs[2 * i + 1];
      ++kept;
    }
  return kept;
}

int __stdcall CountProgress(void *context, DWORD, SIZE_T) {
  auto *state = static_cast<FilterState *>(context);
  ++state->progress;
  return state->stopLater ? 0 : 1;
}

TEST(KitCheck, UsesTheWritersOptionsForBothLogs) {
  ScratchDir dir("KitCheckFilter");
  HANDLE heap = HeapCreate(0, 0, 0);
  KestrinLeakCheck check;
  FilterState state;
  const KestrinHeapLogOptions logOptions = {&DropHidden, &CountProgress, &state, nullptr, nullptr, nullptr};
  const KestrinCheckOptions options = {0, &logOptions};
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            KestrinCheckBegin(&check, heap, dir.Path().c_str(), &options));
  void *known = HeapAlloc(heap, 0, 32);
  void *leak = HeapAlloc(heap, 0, 48);
  state.hidden = reinterpret_cast<ULONG_PTR>(known);
  RecordingLines lines;
  EXPECT_EQ(0, KestrinCheckEnd(&check, lines.Interface(), nullptr, nullptr));
  EXPECT_TRUE(Holds(lines, Hex8(leak) + "\t"));
  EXPECT_FALSE(Holds(lines, Hex8(known))) << "left out by the filter";
  EXPECT_EQ(1, state.calls) << "the baseline held no block, the later log two";
  EXPECT_EQ(2, state.progress);
  HeapDestroy(heap);
}

// The check pairs the logs before the library compares them: its report is
// the library's on the whole logs, which WholeLogs has the library read.
TEST(KitCheck, ReportsWhatTheLibraryReportsOnTheWholeLogs) {
  for (int whole : {0, 1}) {
    ScratchDir dir("KitCheckPaired");
    HANDLE heap = HeapCreate(0, 0, 0);
    std::vector<void *> blocks;
    for (int i = 0; i < 2000; ++i)
      blocks.push_back(HeapAlloc(heap, 0, 16 + i % 5));
    KestrinLeakCheck check;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              KestrinCheckBegin(&check, heap, dir.Path().c_str(), nullptr));
    check.KeepLogs = 1;
    check.WholeLogs = whole;
    for (int i = 0; i < 2000; i += 100)
      HeapFree(heap, 0, blocks[i]);
    for (int i = 0; i < 30; ++i)
      HeapAlloc(heap, 0, 40);
    auto files = kestrin_test::FilesIn(dir.Path());
    RecordingLines checked;
    KestrinError error;
    EXPECT_EQ(0, KestrinCheckEnd(&check, checked.Interface(), nullptr, &error)) << error.Message;
    const std::string later = check.LaterLog;
    files.insert(later.substr(later.find_last_of('\\') + 1));
    EXPECT_EQ(files, kestrin_test::FilesIn(dir.Path())) << "no residual log is left";
    RecordingLines library;
    EXPECT_EQ(
        0, KestrinTryAnalyzeMemory(check.LaterLog, check.BaselineLog, library.Interface(), &error));
    EXPECT_EQ(library.Lines(), checked.Lines()) << whole;
    EXPECT_EQ(30 + 20 + 4u, checked.Lines().size()) << whole;
    DeleteFileA(check.LaterLog);
    DeleteFileA(check.BaselineLog);
    HeapDestroy(heap);
  }
}

TEST(KitCheck, ALogThatCannotBeWrittenIsAnError) {
  ScratchDir dir("KitCheckFail");
  HANDLE heap = HeapCreate(0, 0, 0);
  KestrinLeakCheck check;
  EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY),
            KestrinCheckBegin(&check, heap, dir.File("missing").c_str(), nullptr));
  // The later log is stopped by the writer's progress.
  FilterState state;
  const KestrinHeapLogOptions logOptions = {nullptr, &CountProgress, &state, nullptr, nullptr, nullptr};
  const KestrinCheckOptions options = {0, &logOptions};
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            KestrinCheckBegin(&check, heap, dir.Path().c_str(), &options));
  state.stopLater = true;
  RecordingLines lines;
  KestrinError error;
  EXPECT_EQ(-1, KestrinCheckEnd(&check, lines.Interface(), nullptr, &error));
  EXPECT_STREQ(KESTRIN_HEAPLOG_ERROR, error.ClassName);
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), error.ErrorCode);
  EXPECT_NE('\0', error.Message[0]);
  EXPECT_TRUE(lines.Lines().empty());
  EXPECT_FALSE(PathExists(check.BaselineLog));
  EXPECT_STREQ("", check.LaterLog);
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((dir.Path() + "\\*.tmp").c_str(), &found);
  EXPECT_EQ(INVALID_HANDLE_VALUE, search) << "no file is left";
  if (search != INVALID_HANDLE_VALUE)
    FindClose(search);
  HeapDestroy(heap);
}

} // namespace
