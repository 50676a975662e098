// The host kit's leak check (kestrin_check.h): baseline now, check later,
// against one heap or every heap of the process, with the logs deleted or
// kept, a log that cannot be written as an error value, a host's exception
// from its report list passing the check, and a relative folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kestrin_check.h"
#include "kestrin_guard.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/RecordingLines.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::PathExists;
using kestrin_test::RecordingLines;
using kestrin_test::ScratchDir;

namespace {

// Gives the address as a report line begins with it, eight upper-case digits padded with zeros:
// 0x5A0 becomes 000005A0. The ninth byte of the buffer is the terminator.
std::string Hex8(const void *address) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X",
                static_cast<unsigned>(reinterpret_cast<UINT_PTR>(address)));
  return text;
}

// Looks for a line that begins with the text, so an address found elsewhere in a line does not
// count. A line shorter than the text never matches.
bool Holds(const RecordingLines &lines, const std::string &start) {
  for (const std::string &line : lines.Lines())
    if (line.compare(0, start.size(), start) == 0)
      return true;
  return false;
}

// In the whole-process round other heaps may change as well and add lines of their own, so the
// test looks for its two addresses and does not count lines.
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
    // Allocated while the older block is still held. Freed first, that block could hand its
    // address to the new one, and the two lines looked for below could no longer be told apart.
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
    const KestrinCheckOptions keep = {1, nullptr, 0};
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
  // One object serves as the context of both callbacks. With hidden at 0 the filter drops no
  // block, as no block has the address 0.
  ULONG_PTR hidden = 0;
  int calls = 0;
  int progress = 0;
  bool stopLater = false;
};

// The array holds two words for each block, the first being its address. Kept pairs move to the
// front in place, and kept never passes i, so no unread pair is overwritten. With two blocks and
// the first hidden, the second moves from words 2 and 3 to words 0 and 1, and the result is 1.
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

// A result of 0 stops the writer, which then reports ERROR_CANCELLED; any other value lets it go
// on.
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
  const KestrinHeapLogOptions logOptions = {&DropHidden, &CountProgress, &state,
                                            nullptr,     nullptr,        nullptr};
  const KestrinCheckOptions options = {0, &logOptions, 0};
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
    // The logs have to outlast the check, because the library reads the same two files again below
    // for the comparison.
    check.KeepLogs = 1;
    check.WholeLogs = whole;
    // Frees the blocks 0, 100, and so on to 1900: 20 of the 2000, which the report must list as
    // gone.
    for (int i = 0; i < 2000; i += 100)
      HeapFree(heap, 0, blocks[i]);
    for (int i = 0; i < 30; ++i)
      HeapAlloc(heap, 0, 40);
    // Taken before the end of the check, when the later log does not exist yet. Its bare name is
    // added afterwards, so any further file the check left in the folder makes the two sets
    // differ.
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
    // 30 new blocks, 20 freed ones and 4 lines of text around them make 54. The count guards
    // against both reports agreeing on too little.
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
  const KestrinHeapLogOptions logOptions = {nullptr, &CountProgress, &state,
                                            nullptr, nullptr,        nullptr};
  const KestrinCheckOptions options = {0, &logOptions, 0};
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

// A host's own exception raised by its report list goes on past the check:
// it leaves the baseline alone (held, so that it is still removed should the
// program end), removes the later log and the residual logs, and the check
// can end again, with the report of a new later log.
TEST(KitCheck, AHostsExceptionFromItsListLeavesOnlyTheBaselineAndTheCheckCanEndAgain) {
  constexpr DWORD kHostCode = 0xE0484F53;
  for (int whole : {0, 1}) {
    SCOPED_TRACE(whole ? "the whole logs" : "paired");
    ScratchDir dir("KitCheckRaise");
    HANDLE heap = HeapCreate(0, 0, 0);
    KestrinLeakCheck check;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              KestrinCheckBegin(&check, heap, dir.Path().c_str(), nullptr));
    check.WholeLogs = whole;
    const std::string baseline = check.BaselineLog;
    void *leak = HeapAlloc(heap, 0, 40);

    struct Ending {
      KestrinLeakCheck *check;
      RecordingLines lines;
      KestrinError error;
    } ending{&check, RecordingLines(), {}};
    ending.lines.ActAt("Add", 1, [] { RaiseException(kHostCode, 0, 0, nullptr); });
    const KestrinGuardCall call = {[](void *context) {
                                     Ending &e = *static_cast<Ending *>(context);
                                     KestrinCheckEnd(e.check, e.lines.Interface(), nullptr,
                                                     &e.error);
                                   },
                                   [](const EXCEPTION_RECORD *record, void *) {
                                     return record->ExceptionCode == kHostCode ? 1 : 0;
                                   },
                                   nullptr, &ending};
    EXCEPTION_RECORD caught = {};
    ASSERT_EQ(0, KestrinRunGuarded(&call, &caught)) << "the host's exception did not come through";
    EXPECT_EQ(caught.ExceptionCode, kHostCode);
    const std::string baselineName = baseline.substr(baseline.find_last_of('\\') + 1);
    EXPECT_EQ(std::set<std::string>{baselineName}, kestrin_test::FilesIn(dir.Path()));
    EXPECT_NE(nullptr, check.BaselineHold) << "the baseline is no longer held";
    EXPECT_STREQ("", check.LaterLog);

    RecordingLines lines;
    KestrinError error;
    EXPECT_EQ(0, KestrinCheckEnd(&check, lines.Interface(), nullptr, &error)) << error.Message;
    EXPECT_TRUE(Holds(lines, Hex8(leak) + "\t"));
    EXPECT_TRUE(kestrin_test::FilesIn(dir.Path()).empty());
    EXPECT_EQ(-1, KestrinCheckEnd(&check, lines.Interface(), nullptr, &error)) << "ended now";
    HeapDestroy(heap);
  }
}

// Restores the current folder when it goes.
class CurrentFolder {
public:
  CurrentFolder() { GetCurrentDirectoryA(sizeof saved_, saved_); }
  ~CurrentFolder() { SetCurrentDirectoryA(saved_); }
  CurrentFolder(const CurrentFolder &) = delete;
  CurrentFolder &operator=(const CurrentFolder &) = delete;

private:
  char saved_[MAX_PATH + 1] = {};
};

// A relative folder is the one it names when the check begins: the current
// folder may change before the end, as a file dialog changes it.
TEST(KitCheck, ARelativeFolderIsTheOneItNamedAtTheBeginning) {
  ScratchDir dir("KitCheckRelative"), elsewhere("KitCheckElsewhere");
  const std::string logs = dir.File("logs");
  ASSERT_TRUE(CreateDirectoryA(logs.c_str(), nullptr));
  CurrentFolder current;
  HANDLE heap = HeapCreate(0, 0, 0);
  const struct {
    const char *folder;
    std::string current; // when the check begins
  } cases[] = {{"logs", dir.Path()}, {".\\logs\\", dir.Path()}, {"", logs}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(SetCurrentDirectoryA(c.current.c_str()));
    KestrinLeakCheck check;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              KestrinCheckBegin(&check, heap, c.folder, nullptr));
    EXPECT_EQ(0u, std::string(check.BaselineLog).find(logs + "\\")) << check.BaselineLog;
    HeapAlloc(heap, 0, 40);
    ASSERT_TRUE(SetCurrentDirectoryA(elsewhere.Path().c_str()));
    RecordingLines lines;
    KestrinError error;
    EXPECT_EQ(0, KestrinCheckEnd(&check, lines.Interface(), nullptr, &error)) << error.Message;
    EXPECT_STREQ("", error.ClassName);
    EXPECT_TRUE(kestrin_test::FilesIn(logs).empty());
    EXPECT_TRUE(kestrin_test::FilesIn(elsewhere.Path()).empty());
  }
  HeapDestroy(heap);
}

} // namespace

// A misused check says what was misused, not a system text.
TEST(KitCheck, MisuseSaysWhatWasMisused) {
  ScratchDir dir("KitCheckMisuse");
  HANDLE heap = HeapCreate(0, 0, 0);
  KestrinLeakCheck ended;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            KestrinCheckBegin(&ended, heap, dir.Path().c_str(), nullptr));
  RecordingLines lines;
  KestrinError error;
  ASSERT_EQ(1, KestrinCheckEnd(&ended, lines.Interface(), nullptr, &error)) << error.Message;
  KestrinLeakCheck neverBegun;
  ZeroMemory(&neverBegun, sizeof neverBegun);
  const struct {
    KestrinLeakCheck *check;
    const char *says;
  } cases[] = {{&ended, "again"}, {&neverBegun, "without"}, {nullptr, "null"}};
  for (const auto &c : cases) {
    ZeroMemory(&error, sizeof error);
    EXPECT_EQ(-1, KestrinCheckEnd(c.check, lines.Interface(), nullptr, &error));
    EXPECT_STREQ(KESTRIN_CHECK_ERROR, error.ClassName);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error.ErrorCode);
    EXPECT_NE(nullptr, std::strstr(error.Message, "KestrinCheckEnd")) << error.Message;
    EXPECT_NE(nullptr, std::strstr(error.Message, c.says)) << error.Message;
    EXPECT_EQ(std::strlen(error.Message), error.MessageLength);
  }
  HeapDestroy(heap);
}

// The numbers KestrinCheckBegin returns read as what they mean to the check.
TEST(KitCheck, BeginsNumbersHaveTexts) {
  HANDLE heap = HeapCreate(0, 0, 0);
  KestrinLeakCheck check;
  const KestrinCheckOptions stacks = {0, nullptr, KESTRIN_CHECK_STACK_FRAMES};
  const DWORD refused = KestrinCheckBegin(&check, heap, nullptr, &stacks);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), refused);
  const struct {
    DWORD code;
    const char *says;
  } cases[] = {{refused, "(50) stacks are recorded for the C run-time's heap"},
               {ERROR_BUSY, "(170) another check records stacks"},
               {ERROR_INVALID_PARAMETER, "(87) the check is null"},
               {ERROR_DIRECTORY, "(267) "}};
  for (const auto &c : cases) {
    char text[256];
    const int length = KestrinCheckErrorText(c.code, text, sizeof text);
    EXPECT_EQ(static_cast<int>(std::strlen(text)), length);
    EXPECT_EQ(0, std::strncmp(text, c.says, std::strlen(c.says))) << text;
    EXPECT_GT(length, static_cast<int>(std::strlen(c.says))) << text;
  }
  char small[12];
  EXPECT_EQ(11, KestrinCheckErrorText(ERROR_BUSY, small, sizeof small)) << "cut to fit";
  EXPECT_EQ(0, KestrinCheckErrorText(ERROR_BUSY, nullptr, 8));
  HeapDestroy(heap);
}
