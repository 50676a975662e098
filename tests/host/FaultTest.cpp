// The comparison under faults, through the real Kestrin.dll: a temporary
// folder that cannot take the index, a log locked for writing, temporary
// names that collide with files and folders, a log truncated or deleted
// under the reader (from a host window procedure while the library
// dispatches), a nested comparison started from that dispatch, an index
// made in the current folder while the host changes that folder, and eight
// threads comparing at once. Each case ends in a clear error or the correct
// report, with the update bracket balanced, the logs closed and nothing left
// in the temporary folder.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/FaultHost.h"
#include "host/LeakCounters.h"
#include "support/foundation/ScratchDir.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

namespace kestrin_test {
namespace {

using Lines = std::vector<std::string>;

const std::string kLeakHeader = "未释放的内存：";
const std::string kLeftoverHeader = "之前分配的内存：";
const std::string kAllClear = "内存使用正常！";

// Addresses below 64 KiB are never mapped: their blocks describe as "Ｘ".
std::string Entry(std::uint32_t address) { return EntryLine(address, "size=32"); }
std::string LeakLine(std::uint32_t address) { return Entry(address) + "Ｘ"; }

// A log of Count entries for distinct unreadable addresses from First on.
Lines Entries(std::uint32_t first, int count) {
  Lines lines;
  for (int i = 0; i < count; ++i)
    lines.push_back(Entry((first + static_cast<std::uint32_t>(i)) % 0xFFF0u + 0x10u));
  return lines;
}

bool EndsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class FaultTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dll_.Ok()) << "cannot load " << KestrinLibrary::Path();
    ASSERT_TRUE(CreateDirectoryA(temp_.c_str(), nullptr));
  }
  void TearDown() override { EXPECT_EQ(FilesIn(temp_), std::set<std::string>()); }

  CompareOutcome Compare(RecordingLines &lines) {
    return CompareThrough(dll_.AnalyzeMemory, later_, baseline_, lines);
  }

  KestrinLibrary dll_;
  ScratchDir dir_{"KestrinFault"};
  std::string later_ = dir_.File("later.log");
  std::string baseline_ = dir_.File("baseline.log");
  std::string temp_ = dir_.File("temp");
  TempFolderScope tempScope_{temp_};
};

// --- a temporary folder or a log that cannot be used ---------------------------

TEST_F(FaultTest, UnusableTemporaryFolderOrLockedBaselineRaisesAndAddsNothing) {
  WriteBytes(baseline_, CrLfLines(Entries(0x100, 50)));
  WriteBytes(later_, CrLfLines(Entries(0x100, 60)));
  const std::string aFile = dir_.Touch("not-a-folder");
  struct Case {
    const char *what;
    std::string tempFolder; // where TMP points during the call
    bool lockBaseline;
    std::string textStart; // the error's first line begins so
    DWORD errorCode;
  };
  const Case cases[] = {
      {"temporary folder missing", dir_.File("missing"), false,
       "打开文件 " + dir_.File("missing") + "\\", 3},
      {"temporary folder is a file", aFile, false, "打开文件 " + aFile + "\\", 3},
      {"baseline locked for writing", temp_, true, "打开文件 " + baseline_ + " 错误",
       ERROR_SHARING_VIOLATION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempFolderScope scope(c.tempFolder);
    std::optional<RawHandle> writer;
    if (c.lockBaseline)
      writer.emplace(baseline_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    RecordingLines lines;
    const CompareOutcome outcome = Compare(lines);
    ASSERT_TRUE(outcome.error.has_value());
    const std::string first = FirstLine(outcome.error->message);
    EXPECT_EQ(first.substr(0, c.textStart.size()), c.textStart) << first;
    EXPECT_TRUE(EndsWith(first, " 错误")) << first;
    EXPECT_EQ(outcome.error->errorCode, c.errorCode);
    EXPECT_NE(outcome.error->message.find("错误号：" + std::to_string(c.errorCode)),
              std::string::npos);
    EXPECT_EQ(lines.Calls(), (Lines{"BeginUpdate", "EndUpdate"}));
    writer.reset();
    EXPECT_TRUE(NobodyHolds(baseline_));
    EXPECT_TRUE(NobodyHolds(later_));
    EXPECT_EQ(FilesIn(dir_.Path()),
              (std::set<std::string>{"baseline.log", "later.log", "not-a-folder", "temp"}));
  }
}

// --- temporary names taken by files and folders --------------------------------

// The stem of a temporary name at the local time Time: MMDDhhmm_NNNNN with
// second x millisecond as the number.
std::string StemAt(const SYSTEMTIME &time) {
  char stem[32];
  std::snprintf(stem, sizeof stem, "%02d%02d%02d%02d_%05d", time.wMonth, time.wDay, time.wHour,
                time.wMinute, time.wSecond * time.wMilliseconds);
  return stem;
}

// The local time now, as a count of 100-nanosecond steps.
ULONGLONG LocalNow() {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  FileTimeToLocalFileTime(&utc, &local);
  return (static_cast<ULONGLONG>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
}

SYSTEMTIME TimeAt(ULONGLONG local) {
  const FILETIME at = {static_cast<DWORD>(local), static_cast<DWORD>(local >> 32)};
  SYSTEMTIME time;
  FileTimeToSystemTime(&at, &time);
  return time;
}

constexpr ULONGLONG kSecond = 10000000;

// Creates an empty file or a folder; fails the test when it cannot.
void Take(const std::string &path, bool asFolder) {
  if (asFolder) {
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
    return;
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(file, "keep", 4, &written, nullptr);
  CloseHandle(file);
}

TEST_F(FaultTest, TemporaryNamesTakenByFilesAndFoldersAreSkippedAndKept) {
  // A library of its own, so that its name counter starts at 0.
  PrivateKestrin kestrin(dir_.Path(), "names");
  ASSERT_NO_FATAL_FAILURE(kestrin.Load());
  WriteBytes(baseline_, CrLfLines({Entry(0x10), Entry(0x20)}));
  WriteBytes(later_, CrLfLines({Entry(0x20), Entry(0x30)}));

  // Every name that one second a little ahead can give, and its first
  // suffixed form, taken by a file or by a folder, alternately; then the
  // call at the start of that second.
  std::set<std::string> stems, taken;
  for (int attempt = 0; attempt < 3 && taken.empty(); ++attempt) {
    const ULONGLONG second = (LocalNow() / kSecond + 8) * kSecond;
    for (int ms = 0; ms < 1000; ++ms) {
      SYSTEMTIME time = TimeAt(second);
      time.wMilliseconds = static_cast<WORD>(ms);
      stems.insert(StemAt(time));
    }
    bool asFolder = false;
    for (const std::string &stem : stems)
      for (const std::string &name : {stem + ".TMP", stem + "_0.TMP"}) {
        if (taken.insert(name).second) {
          ASSERT_NO_FATAL_FAILURE(Take(temp_ + "\\" + name, asFolder));
          asFolder = !asFolder;
        }
      }
    while (LocalNow() < second)
      Sleep(1);
    if (LocalNow() < second + kSecond / 2)
      break;
    // Too slow to make the names in time: take them away and try later.
    for (const std::string &name : taken)
      if (!DeleteFileA((temp_ + "\\" + name).c_str()))
        RemoveDirectoryA((temp_ + "\\" + name).c_str());
    stems.clear();
    taken.clear();
  }
  ASSERT_FALSE(taken.empty()) << "the names could not be made within their second";

  HostWindow host;
  std::set<std::string> during;
  host.Post([&] { during = FilesIn(temp_); });
  RecordingLines lines;
  const CompareOutcome outcome = CompareThrough(kestrin.AnalyzeMemory, later_, baseline_, lines);
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message;
  EXPECT_EQ(lines.Lines(), (Lines{kLeakHeader, LeakLine(0x30), "", kLeftoverHeader,
                                  Entry(0x10).substr(0, 8), ""}));

  // The index lived under the stem's next free name, "_1".
  std::vector<std::string> added;
  for (const std::string &name : during)
    if (taken.count(name) == 0)
      added.push_back(name);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(EndsWith(added[0], "_1.TMP")) << added[0];
  EXPECT_EQ(stems.count(added[0].substr(0, added[0].size() - 6)), 1u) << added[0];

  // Everything that was there is there still, untouched.
  EXPECT_EQ(FilesIn(temp_), taken);
  for (const std::string &name : taken) {
    const std::string path = temp_ + "\\" + name;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << name;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      EXPECT_EQ(ReadBytes(path), "keep");
    }
  }
  // The taken names go; the fixture then checks that nothing else is left.
  for (const std::string &name : taken) {
    const std::string path = temp_ + "\\" + name;
    if (!DeleteFileA(path.c_str()))
      RemoveDirectoryA(path.c_str());
  }
}

// --- no temporary folder, and a host that changes the current folder ----------

// Makes Folder the current folder while it lives.
class CurrentFolderScope {
public:
  explicit CurrentFolderScope(const std::string &folder) {
    char old[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(MAX_PATH, old);
    old_ = old;
    EXPECT_TRUE(SetCurrentDirectoryA(folder.c_str())) << folder;
  }
  ~CurrentFolderScope() { SetCurrentDirectoryA(old_.c_str()); }
  CurrentFolderScope(const CurrentFolderScope &) = delete;
  CurrentFolderScope &operator=(const CurrentFolderScope &) = delete;

private:
  std::string old_;
};

// With no temporary path from the system the index is made in the current
// folder. A handler that moves the host to another folder mid-call and puts a
// file of the index's name there must find that file untouched afterwards,
// and the index gone from where it was made.
TEST_F(FaultTest, IndexMadeInTheCurrentFolderIsDeletedThereWhateverTheHostChanges) {
  WriteBytes(baseline_, CrLfLines({Entry(0x10), Entry(0x20)}));
  WriteBytes(later_, CrLfLines({Entry(0x20), Entry(0x30)}));
  const std::string start = dir_.File("start");
  const std::string moved = dir_.File("moved");
  ASSERT_TRUE(CreateDirectoryA(start.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(moved.c_str(), nullptr));
  // A TMP longer than any path: the system answers with no temporary path.
  TempFolderScope noTemp(std::string(MAX_PATH + 20, 'T'));
  char probe[MAX_PATH + 1];
  if (GetTempPathA(sizeof probe, probe) != 0)
    GTEST_SKIP() << "this system gives a temporary path even so";
  CurrentFolderScope current(start);

  HostWindow host;
  std::set<std::string> made;
  host.Post([&] {
    made = FilesIn(start);
    SetCurrentDirectoryA(moved.c_str());
    for (const std::string &name : made)
      WriteBytes(moved + "\\" + name, "host's own");
  });
  RecordingLines lines;
  const CompareOutcome outcome = Compare(lines);
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message;
  EXPECT_EQ(lines.Lines(), (Lines{kLeakHeader, LeakLine(0x30), "", kLeftoverHeader,
                                  Entry(0x10).substr(0, 8), ""}));
  ASSERT_EQ(made.size(), 1u) << "the index, in the folder current when it was made";
  EXPECT_EQ(FilesIn(start), std::set<std::string>());
  EXPECT_EQ(FilesIn(moved), made);
  EXPECT_EQ(ReadBytes(moved + "\\" + *made.begin()), "host's own");
  DeleteFileA((moved + "\\" + *made.begin()).c_str());
}

// --- callers on several threads -------------------------------------------------

// Threads that compare at the same moments make the same temporary names;
// each must get a file of its own and its right report.
TEST_F(FaultTest, ConcurrentComparisonsEachGetTheirOwnIndexAndTheRightReport) {
  const Lines baseline = Entries(0x100, 300);
  Lines later(baseline.begin() + 2, baseline.end());
  later.push_back(Entry(0x8000));
  WriteBytes(baseline_, CrLfLines(baseline));
  WriteBytes(later_, CrLfLines(later));
  const Lines expected = {kLeakHeader,
                          LeakLine(0x8000),
                          "",
                          kLeftoverHeader,
                          baseline[0].substr(0, 8),
                          baseline[1].substr(0, 8),
                          ""};

  constexpr int kThreads = 8;
  constexpr int kCalls = 100;
  std::atomic<int> waiting{kThreads};
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::string> firstError(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      --waiting;
      while (waiting > 0) // start together, so that the names' moments meet
        std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        RecordingLines lines;
        const CompareOutcome outcome = Compare(lines);
        if (outcome.error.has_value() || lines.Lines() != expected) {
          ++wrong[t];
          if (firstError[t].empty())
            firstError[t] = outcome.error ? outcome.error->message : "a wrong report";
        }
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(wrong[t], 0) << "thread " << t << ": " << firstError[t];
}

// --- a log changed under the reader --------------------------------------------

// The Unix name of a file, where the library runs under Wine; empty elsewhere.
std::string UnixName(const std::string &path) {
  using ToUnix = char *(CDECL *)(const wchar_t *);
  const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr)
    return "";
  wchar_t wide[MAX_PATH + 1] = {};
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
  char *name = toUnix(wide);
  if (name == nullptr)
    return "";
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// The size of File as its folder lists it (no handle to it is opened), or
// -1 when it is not there.
long long ListedSize(const std::string &file) {
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA(file.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return -1;
  FindClose(search);
  return static_cast<long long>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
}

// Runs a program of the system beneath Wine (which knows nothing of the
// Windows sharing rules) and waits until Done says its work shows. Wine
// starts a Unix program without a process handle and leaves the process
// information as stack garbage: the handles in it are not ours to wait on
// or to close (closing them closed whatever handle had that value, the
// library's open log among them).
void RunUnix(const std::string &program, const std::string &arguments,
             const std::function<bool()> &done) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::string command = program + " " + arguments;
  ASSERT_TRUE(CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process))
      << command << ": error " << GetLastError();
  for (const DWORD start = GetTickCount(); !done(); Sleep(5))
    ASSERT_LT(GetTickCount() - start, 30000u) << command << " showed no effect";
}

TEST_F(FaultTest, LogChangedUnderTheReaderGivesALengthErrorOrTheRightReport) {
  if (UnixName(baseline_).empty())
    GTEST_SKIP() << "needs Wine's Unix file names to change a log beneath the library";
  // Logs of several 64 KiB chunks; the later one opens with five leaks.
  const Lines baseline = Entries(0x100, 30000);
  Lines later = Entries(0x8000, 5);
  later.insert(later.end(), baseline.begin(), baseline.end());
  const Lines leaks = {LeakLine(0x8010), LeakLine(0x8011), LeakLine(0x8012), LeakLine(0x8013),
                       LeakLine(0x8014)};
  Lines fullReport = {kLeakHeader};
  fullReport.insert(fullReport.end(), leaks.begin(), leaks.end());
  fullReport.push_back("");

  enum class Change { Truncate, UnixDelete, HostDelete };
  struct Case {
    const char *what;
    bool changeLater; // else the baseline
    Change change;
  };
  const Case cases[] = {
      {"baseline truncated in the first pass", false, Change::Truncate},
      {"later log truncated in the second pass", true, Change::Truncate},
      {"later log unlinked in the second pass", true, Change::UnixDelete},
      {"host deletes, renames and rewrites the baseline in the first pass", false,
       Change::HostDelete},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(baseline_, CrLfLines(baseline));
    WriteBytes(later_, CrLfLines(later));
    const std::string target = c.changeLater ? later_ : baseline_;
    const std::string unixTarget = UnixName(target);
    std::vector<DWORD> hostErrors;
    HostWindow host;
    // Acts at the first tick at which the library holds the target open.
    host.Every([&] {
      if (NobodyHolds(target))
        return true;
      switch (c.change) {
      case Change::Truncate:
        RunUnix("/usr/bin/truncate", "-s 100 " + unixTarget,
                [&] { return ListedSize(target) == 100; });
        break;
      case Change::UnixDelete:
        RunUnix("/bin/rm", "-f " + unixTarget, [&] { return ListedSize(target) < 0; });
        break;
      case Change::HostDelete:
        hostErrors.push_back(DeleteFileA(target.c_str()) ? 0 : GetLastError());
        hostErrors.push_back(
            MoveFileA(target.c_str(), (target + ".moved").c_str()) ? 0 : GetLastError());
        hostErrors.push_back(CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         TRUNCATE_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE
                                 ? GetLastError()
                                 : 0);
        break;
      }
      return false;
    });
    RecordingLines lines;
    const CompareOutcome outcome = Compare(lines);
    ASSERT_GT(host.Runs(), 0) << "the library never dispatched";
    if (c.change == Change::Truncate) {
      ASSERT_TRUE(outcome.error.has_value()) << "a shrunk log must not pass for a short one";
      EXPECT_EQ(outcome.error->message, "读文件 " + target + " 长度不对");
      EXPECT_EQ(outcome.error->className, "EWin32FileError");
      // What the second pass had found stays, without the header.
      EXPECT_EQ(lines.Lines(), c.changeLater ? leaks : Lines{});
    } else {
      ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message;
      EXPECT_EQ(lines.Lines(), fullReport);
    }
    if (c.change == Change::HostDelete) {
      EXPECT_EQ(hostErrors, (std::vector<DWORD>(3, ERROR_SHARING_VIOLATION)))
          << "the logs are open for reading only, shared for reading only";
      EXPECT_EQ(ReadBytes(target), CrLfLines(baseline));
    }
    if (c.change != Change::UnixDelete) {
      EXPECT_TRUE(NobodyHolds(target));
    }
  }
}

// --- a comparison inside the comparison's dispatch -----------------------------

TEST_F(FaultTest, NestedComparisonFromTheDispatchHasItsOwnIndexAndBothReportsHold) {
  WriteBytes(baseline_, CrLfLines({Entry(0x10), Entry(0x20), Entry(0x20)}));
  WriteBytes(later_, CrLfLines({Entry(0x20), Entry(0x30)}));
  const std::string innerBaseline = dir_.File("inner-baseline.log");
  const std::string innerLater = dir_.File("inner-later.log");
  WriteBytes(innerBaseline, CrLfLines({Entry(0x40), Entry(0x50)}));
  WriteBytes(innerLater, CrLfLines({Entry(0x50), Entry(0x40), Entry(0x60), Entry(0x60)}));

  HostWindow outerHost, innerHost;
  std::set<std::string> beforeInner, duringInner, afterInner;
  RecordingLines innerLines, failingLines;
  CompareOutcome inner, failing;
  outerHost.Post([&] {
    beforeInner = FilesIn(temp_);
    innerHost.Post([&] { duringInner = FilesIn(temp_); });
    inner = CompareThrough(dll_.AnalyzeMemory, innerLater, innerBaseline, innerLines);
    // A nested call that fails leaves the outer one alone.
    failing =
        CompareThrough(dll_.AnalyzeMemory, innerLater, dir_.File("missing.log"), failingLines);
    afterInner = FilesIn(temp_);
  });
  RecordingLines lines;
  const CompareOutcome outer = Compare(lines);

  ASSERT_FALSE(outer.error.has_value()) << outer.error->message;
  EXPECT_EQ(outer.result, 0);
  EXPECT_EQ(lines.Lines(), (Lines{kLeakHeader, LeakLine(0x30), "", kLeftoverHeader,
                                  Entry(0x10).substr(0, 8), Entry(0x20).substr(0, 8), ""}));
  ASSERT_FALSE(inner.error.has_value()) << inner.error->message;
  EXPECT_EQ(inner.result, 0);
  EXPECT_EQ(innerLines.Lines(), (Lines{kLeakHeader, LeakLine(0x60), LeakLine(0x60), ""}));
  ASSERT_TRUE(failing.error.has_value());
  EXPECT_EQ(failingLines.Calls(), (Lines{"BeginUpdate", "EndUpdate"}));

  ASSERT_EQ(beforeInner.size(), 1u) << "the outer index";
  ASSERT_EQ(duringInner.size(), 2u) << "the outer index and the inner one";
  EXPECT_EQ(afterInner, beforeInner) << "the inner index went with the inner call";
}

} // namespace
} // namespace kestrin_test
