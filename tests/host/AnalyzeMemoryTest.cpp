// AnalyzeMemory through the real Kestrin.dll with a recording report list:
// the report's layout for the pairings that matter, bad log input, the error
// paths (each leaves no temporary index file and a balanced update bracket),
// and a randomized comparison against a counted-multiset model.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/foundation/ScratchDir.h"
#include "support/host/KestrinHost.h"
#include "support/host/RecordingLines.h"
#include "support/host/ReportModel.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::CatchKestrinError;
using kestrin_test::CrLfLines;
using kestrin_test::EntryLine;
using kestrin_test::FilesIn;
using kestrin_test::KestrinError;
using kestrin_test::KestrinLibrary;
using kestrin_test::ModelReport;
using kestrin_test::RecordingLines;
using kestrin_test::ScratchDir;
using kestrin_test::WriteBytes;

namespace {

using Lines = std::vector<std::string>;

const std::string kLeakHeader = "未释放的内存：";
const std::string kLeftoverHeader = "之前分配的内存：";
const std::string kAllClear = "内存使用正常！";
// The description of a block whose memory cannot be read. Addresses below
// 64 KiB are never mapped, so blocks there describe cheaply and always alike.
const std::string kUnreadable = "Ｘ";

// A counted string record of the host, live for the whole test program.
struct CountedString {
  std::int32_t refCount;
  std::int32_t length;
  char text[8];
};
CountedString gHello = {1, 5, "hello"};
CountedString gWorld = {1, 5, "world"};

std::string Hex8(const void *address) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X",
                static_cast<unsigned>(reinterpret_cast<UINT_PTR>(address)));
  return digits;
}

// Each test gets a temporary folder of its own (TMP points there while it
// runs), so that a left-over index file is seen whatever runs beside it.
class AnalyzeMemoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dll_.Ok()) << "cannot load " << KestrinLibrary::Path();
    ASSERT_TRUE(CreateDirectoryA(temp_.c_str(), nullptr));
    char old[MAX_PATH + 1] = {};
    hadTmp_ = GetEnvironmentVariableA("TMP", old, sizeof old) != 0;
    oldTmp_ = old;
    SetEnvironmentVariableA("TMP", temp_.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableA("TMP", hadTmp_ ? oldTmp_.c_str() : nullptr);
    EXPECT_TRUE(FilesIn(temp_).empty()) << "a temporary index file was left behind";
  }

  // Writes the two logs as given (raw bytes) and compares them into Lines.
  // Result: 1 or 0 from the call, -1 when it raised (then Error is set).
  int Compare(const std::string &laterBytes, const std::string &baselineBytes,
              RecordingLines &lines) {
    WriteBytes(later_, laterBytes);
    WriteBytes(baseline_, baselineBytes);
    return CompareFiles(later_, baseline_, lines);
  }
  int CompareFiles(const std::string &later, const std::string &baseline, RecordingLines &lines) {
    int result = -1;
    error_ = CatchKestrinError(
        [&] { result = dll_.AnalyzeMemory(later.c_str(), baseline.c_str(), lines.Interface()); });
    EXPECT_EQ(error_.has_value(), result == -1);
    EXPECT_EQ(0, lines.UpdateDepth()) << "BeginUpdate and EndUpdate do not balance";
    EXPECT_FALSE(lines.CalledOutsideUpdate()) << "the list was touched outside the update";
    return result;
  }

  KestrinLibrary dll_;
  ScratchDir dir_{"AnalyzeMemory"};
  std::string later_ = dir_.File("later.log");
  std::string baseline_ = dir_.File("baseline.log");
  std::string temp_ = dir_.File("temp");
  std::optional<KestrinError> error_;
  bool hadTmp_ = false;
  std::string oldTmp_;
};

// --- the report for each pairing -------------------------------------------

struct ReportCase {
  const char *what;
  Lines baseline;
  Lines later;
  Lines before; // lines the list holds on entry
  Lines report; // everything the list holds afterwards
  bool result;
};

TEST_F(AnalyzeMemoryTest, ReportLayoutForEachPairing) {
  const std::string hello = Hex8(&gHello), world = Hex8(&gWorld);
  const std::vector<ReportCase> cases = {
      {"identical logs",
       {"00A41B30\t16", "00000010\t8"},
       {"00A41B30\t16", "00000010\t8"},
       {},
       {kAllClear, ""},
       true},
      {"empty baseline, two live blocks later",
       {},
       {hello + "\t16", world + "\t16"},
       {},
       {kLeakHeader, hello + "\t16Ｓ\thello", world + "\t16Ｓ\tworld", ""},
       false},
      {"a block only in the baseline",
       {"00000010\t8", "00000020\t8"},
       {"00000020\t8"},
       {},
       {kLeftoverHeader, "00000010", ""},
       false},
      {"both kinds",
       {"00000010\t8", "00000020\t8"},
       {"00000020\t8", "00000030\t24"},
       {},
       {kLeakHeader, "00000030\t24" + kUnreadable, "", kLeftoverHeader, "00000010", ""},
       false},
      {"twice in the baseline, once later: listed once",
       {"00000010\t8", "00000010\t8"},
       {"00000010\t8"},
       {},
       {kLeftoverHeader, "00000010", ""},
       false},
      {"once in the baseline, three times later: the last two leak",
       {"00000010\ta"},
       {"00000010\ta", "00000010\tb", "00000010\tc"},
       {},
       {kLeakHeader, "00000010\tb" + kUnreadable, "00000010\tc" + kUnreadable, ""},
       false},
      {"keys differing in case match",
       {"00a41b30\t16", "0000ABCD\t1"},
       {"00A41B30\t16", "0000abcd\t1"},
       {},
       {kAllClear, ""},
       true},
      {"seven or nine characters before the tab: no entry in either log",
       {"0000010\t8", "000000010\t8"},
       {"0000020\t8", "000000020\t8"},
       {},
       {kAllClear, ""},
       true},
      {"unmatched non-hexadecimal key: skipped later, listed from the baseline",
       {"GGGGGGGG\t1"},
       {"HHHHHHHH\t1", "0000001G\t1", "-0000001\t1", " 0000001\t1", "0x000001\t1"},
       {},
       {kLeftoverHeader, "GGGGGGGG", ""},
       false},
      {"leftovers in ascending address order, spelled as first seen",
       {"0000F000\t1", "00000abc\t1", "00000ABC\t1", "00000100\t1", "0000000F\t1"},
       {},
       {},
       {kLeftoverHeader, "0000000F", "00000100", "00000abc", "0000F000", ""},
       false},
      {"a later line of nine characters",
       {},
       {"00000010\t"},
       {},
       {kLeakHeader, "00000010\t" + kUnreadable, ""},
       false},
      {"a later line cut to eighteen characters",
       {},
       {"00000010\t123456789ABCDEF"},
       {},
       {kLeakHeader, "00000010\t123456789" + kUnreadable, ""},
       false},
      {"addresses from 0x80000000 up are valid",
       {},
       {"FFFFFFF0\t1", "80000000\t1"},
       {},
       {kLeakHeader, "FFFFFFF0\t1" + kUnreadable, "80000000\t1" + kUnreadable, ""},
       false},
      {"a list with lines on entry: header above them, false though the logs match",
       {"00000010\t8"},
       {"00000010\t8"},
       {"host line"},
       {kLeakHeader, "host line", ""},
       false},
      {"a list with lines on entry and a leftover",
       {"00000010\t8"},
       {},
       {"host line"},
       {kLeakHeader, "host line", "", kLeftoverHeader, "00000010", ""},
       false},
      {"two empty logs", {}, {}, {}, {kAllClear, ""}, true},
  };
  for (const ReportCase &c : cases) {
    RecordingLines lines(c.before);
    const int result = Compare(CrLfLines(c.later), CrLfLines(c.baseline), lines);
    EXPECT_EQ(c.result ? 1 : 0, result) << c.what;
    EXPECT_EQ(c.report, lines.Lines()) << c.what;
  }
}

// --- bad input ------------------------------------------------------------------

struct BytesCase {
  const char *what;
  std::string baseline;
  std::string later;
  Lines report;
};

TEST_F(AnalyzeMemoryTest, BadLogInputGivesTheDefinedReport) {
  const std::vector<BytesCase> cases = {
      {"no final line end",
       "00000010\t8\r\n00000020\t8",
       "00000010\t8\r\n00000020\t8",
       {kAllClear, ""}},
      {"a CR alone ends a line",
       "00000010\t8\r00000020\t8\r",
       "00000020\t8\r\n",
       {kLeftoverHeader, "00000010", ""}},
      // A bare-LF log is one line: only its first eight characters count.
      {"bare LF line ends",
       "00000010\t8\n00000020\t8\n",
       "00000010\t8\n00000030\t8\n",
       {kAllClear, ""}},
      {"bare LF later log against a CR LF baseline",
       "00000010\t8\r\n00000020\t8\r\n",
       "00000010\t8\n00000020\t8\n",
       {kLeftoverHeader, "00000020", ""}},
      {"lines without the entry form",
       "\r\n\t\r\nno tab at all\r\n00000010 8\r\n\t00000010\r\n",
       "junk\r\n\r\n",
       {kAllClear, ""}},
      {"NUL bytes after the key are copied",
       "",
       std::string("00000010\t\0a\0\r\n", 13),
       {kLeakHeader, std::string("00000010\t\0a\0", 12) + kUnreadable, ""}},
      {"NUL bytes in a later key: not hexadecimal",
       "",
       std::string("0000\0\0\0\0\t1\r\n", 13),
       {kAllClear, ""}},
      {"NUL bytes in a baseline key: listed as they are",
       std::string("0000\0\0\0\0\t1\r\n", 13),
       "",
       {kLeftoverHeader, std::string("0000\0\0\0\0", 8), ""}},
      {"an empty later log", "00000010\t8\r\n", "", {kLeftoverHeader, "00000010", ""}},
  };
  for (const BytesCase &c : cases) {
    RecordingLines lines;
    Compare(c.later, c.baseline, lines);
    EXPECT_FALSE(error_.has_value()) << c.what << ": " << (error_ ? error_->message : "");
    EXPECT_EQ(c.report, lines.Lines()) << c.what;
  }
}

TEST_F(AnalyzeMemoryTest, LongLineWithoutEndCostsNoMoreThanAShortOne) {
  // Eight megabytes in one line after a valid key: one entry, nothing else.
  std::string later = "00000010\t";
  later.append(8 * 1024 * 1024, 'x');
  RecordingLines lines;
  Compare(later, "", lines);
  EXPECT_EQ((Lines{kLeakHeader, "00000010\txxxxxxxxx" + kUnreadable, ""}), lines.Lines());
}

TEST_F(AnalyzeMemoryTest, LogPastFourGibibytesIsReadToItsEnd) {
  // A sparse baseline: one line of 4 GiB of zero bytes (no entry), then two
  // entries. Its size's low 32 bits are small and its positions pass both the
  // signed and the unsigned 32-bit limit.
  const std::uint64_t gap = (std::uint64_t(1) << 32) + 7;
  WriteBytes(later_, "");
  WriteBytes(baseline_, "");
  kestrin_test::WriteBytesAt(baseline_, gap, "\r\n00000010\t8\r\n00000020\t8");
  RecordingLines lines;
  EXPECT_EQ(0, CompareFiles(later_, baseline_, lines));
  EXPECT_EQ((Lines{kLeftoverHeader, "00000010", "00000020", ""}), lines.Lines());
}

// --- error paths -------------------------------------------------------------------

std::string Text(const char *pattern, const std::string &name) {
  std::string text = pattern;
  text.replace(text.find("%s"), 2, name);
  return text;
}

TEST_F(AnalyzeMemoryTest, MissingLogsRaiseTheOpenErrorAndAddNothing) {
  WriteBytes(baseline_, CrLfLines({"00000010\t8"}));
  WriteBytes(later_, CrLfLines({"00000020\t8"}));
  const std::string missing = dir_.File("missing.log");
  const struct {
    const char *what;
    std::string later, baseline, message;
  } cases[] = {
      {"missing baseline", later_, missing, Text("文件 %s 不存在", missing)},
      {"missing later log", missing, baseline_, Text("文件 %s 不存在", missing)},
      {"the baseline is a folder", later_, dir_.Path(), Text("文件 %s 不存在", dir_.Path())},
      {"an empty name", later_, "", "文件名没有指定"},
  };
  for (const auto &c : cases) {
    RecordingLines lines({"kept"});
    EXPECT_EQ(-1, CompareFiles(c.later, c.baseline, lines)) << c.what;
    ASSERT_TRUE(error_.has_value()) << c.what;
    EXPECT_EQ("EWin32FileError", error_->className) << c.what;
    EXPECT_EQ(c.message, error_->message) << c.what;
    EXPECT_EQ(Lines{"kept"}, lines.Lines()) << c.what;
    EXPECT_EQ(1, lines.CallsOf("EndUpdate")) << c.what;
  }
}

TEST_F(AnalyzeMemoryTest, LockedLaterLogRaisesTheSystemsOpenError) {
  WriteBytes(baseline_, CrLfLines({"00000010\t8"}));
  WriteBytes(later_, CrLfLines({"00000010\t8"}));
  // Another program writes the log and lets nobody in.
  HANDLE writer = CreateFileA(later_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  RecordingLines lines;
  CompareFiles(later_, baseline_, lines);
  CloseHandle(writer);
  ASSERT_TRUE(error_.has_value());
  EXPECT_EQ("EWin32Error", error_->className);
  EXPECT_EQ(static_cast<unsigned long>(ERROR_SHARING_VIOLATION), error_->errorCode);
  EXPECT_EQ(0u,
            error_->message.find(Text("打开文件 %s 错误", later_) + "\r\n错误号：32\r\n错误信息："))
      << error_->message;
  EXPECT_TRUE(lines.Lines().empty());
}

TEST_F(AnalyzeMemoryTest, FailingListStopsTheCallWithItsHresult) {
  WriteBytes(baseline_, CrLfLines({"00000010\t8", "00000020\t8"}));
  WriteBytes(later_, CrLfLines({"00000010\t8", "00000030\t8", "00000040\t8"}));
  const struct {
    const char *method;
    int nth;
    HRESULT result;
    Lines kept;     // what the list holds when the failure stops the call
    int endUpdates; // a BeginUpdate that failed began nothing to end
  } cases[] = {
      {"Add", 1, E_FAIL, {}, 1},
      {"Add", 2, E_OUTOFMEMORY, {"00000030\t8" + kUnreadable}, 1},
      {"GetCount", 1, E_UNEXPECTED, {"00000030\t8" + kUnreadable, "00000040\t8" + kUnreadable}, 1},
      {"Insert", 1, E_INVALIDARG, {"00000030\t8" + kUnreadable, "00000040\t8" + kUnreadable}, 1},
      {"BeginUpdate", 1, E_FAIL, {}, 0},
      {"EndUpdate",
       1,
       E_ACCESSDENIED,
       {kLeakHeader, "00000030\t8" + kUnreadable, "00000040\t8" + kUnreadable, "", kLeftoverHeader,
        "00000020", ""},
       1},
  };
  for (const auto &c : cases) {
    RecordingLines lines;
    lines.FailAt(c.method, c.nth, c.result);
    const std::string what = std::string(c.method) + " #" + std::to_string(c.nth);
    int result = -1;
    error_ = CatchKestrinError(
        [&] { result = dll_.AnalyzeMemory(later_.c_str(), baseline_.c_str(), lines.Interface()); });
    ASSERT_TRUE(error_.has_value()) << what;
    EXPECT_EQ("EWin32Error", error_->className) << what;
    EXPECT_EQ(static_cast<unsigned long>(c.result), error_->errorCode) << what;
    const std::string first =
        "报告列表操作错误\r\n错误号：" + std::to_string(static_cast<long>(c.result));
    EXPECT_EQ(0u, error_->message.find(first + "\r\n错误信息："))
        << what << ": " << error_->message;
    EXPECT_EQ(c.kept, lines.Lines()) << what;
    EXPECT_EQ(1, lines.CallsOf("BeginUpdate")) << what;
    EXPECT_EQ(c.endUpdates, lines.CallsOf("EndUpdate")) << what;
  }
}

TEST_F(AnalyzeMemoryTest, NullListIsRefusedBeforeAnyFileIsOpened) {
  const std::string missing = dir_.File("missing.log");
  error_ =
      CatchKestrinError([&] { dll_.AnalyzeMemory(missing.c_str(), missing.c_str(), nullptr); });
  ASSERT_TRUE(error_.has_value());
  EXPECT_EQ("EWin32Error", error_->className);
  EXPECT_EQ(static_cast<unsigned long>(E_POINTER), error_->errorCode);
  EXPECT_EQ(0u, error_->message.find("报告列表操作错误\r\n")) << error_->message;
}

// --- message dispatch during the comparison ------------------------------------

// A message-only window whose handler, run by the comparison's dispatch,
// notes what the temporary folder holds at that moment.
struct FolderWatcher {
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
      auto *self = reinterpret_cast<FolderWatcher *>(GetWindowLongPtrA(window, GWLP_USERDATA));
      self->seen = FilesIn(self->folder);
      ++self->calls;
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }
  std::string folder;
  std::set<std::string> seen;
  int calls = 0;
};

TEST_F(AnalyzeMemoryTest, DispatchesMessagesWhileTheIndexFileExists) {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = &FolderWatcher::Proc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "KestrinFolderWatcher";
  RegisterClassA(&windowClass);
  HWND window = CreateWindowA("KestrinFolderWatcher", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
  ASSERT_NE(nullptr, window);
  FolderWatcher watcher;
  watcher.folder = temp_;
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&watcher));

  PostMessageA(window, WM_APP, 0, 0);
  RecordingLines lines;
  EXPECT_EQ(1, Compare(CrLfLines({"00000010\t8"}), CrLfLines({"00000010\t8"}), lines));
  EXPECT_EQ(1, watcher.calls);
  ASSERT_EQ(1u, watcher.seen.size()) << "the index file lives in the temporary folder";
  EXPECT_EQ(".TMP", watcher.seen.begin()->substr(watcher.seen.begin()->size() - 4));

  // A quit request met on the way is left for the host's own loop.
  PostQuitMessage(7);
  RecordingLines again;
  EXPECT_EQ(1, Compare(CrLfLines({"00000010\t8"}), CrLfLines({"00000010\t8"}), again));
  MSG message;
  ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(static_cast<UINT>(WM_QUIT), message.message);
  EXPECT_EQ(7u, message.wParam);
  DestroyWindow(window);
  UnregisterClassA("KestrinFolderWatcher", windowClass.hInstance);
}

// --- the model -------------------------------------------------------------------

TEST_F(AnalyzeMemoryTest, RandomLogsMatchTheCountedMultisetModel) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    // Unreadable addresses only, so that each leak line is predictable: a
    // pool small enough for many duplicates.
    auto address = [&] {
      return std::uniform_int_distribution<std::uint32_t>(1, 0xFFF)(random) * 16;
    };
    auto line = [&]() -> std::string {
      const int kind = std::uniform_int_distribution<int>(0, 19)(random);
      std::string entry =
          EntryLine(address(), std::to_string(kind) + "\t" + std::string(kind, 'z'));
      if (kind == 0)
        return "junk " + std::to_string(random() % 1000); // no tab
      if (kind == 1)
        return entry.substr(1); // seven characters before the tab
      if (kind == 2)            // mixed case
        for (std::size_t i = 0; i < 8; ++i)
          if (entry[i] >= 'A' && entry[i] <= 'F' && random() % 2)
            entry[i] = static_cast<char>(entry[i] - 'A' + 'a');
      return entry;
    };
    Lines baseline, later;
    for (int i = 0; i < 30000; ++i)
      baseline.push_back(line());
    for (int i = 0; i < 30000; ++i)
      later.push_back(random() % 3 ? baseline[random() % baseline.size()] : line());
    for (int i = 0; i < 200; ++i) // keys that cannot be addresses
      later.insert(later.begin() + random() % later.size(),
                   "0000G" + std::to_string(100 + i) + "\t1");
    bool same = false;
    const Lines expected = ModelReport(baseline, later, same);
    RecordingLines lines;
    EXPECT_EQ(same ? 1 : 0, Compare(CrLfLines(later), CrLfLines(baseline), lines))
        << "seed " << seed;
    ASSERT_FALSE(error_.has_value()) << error_->message;
    ASSERT_EQ(expected.size(), lines.Lines().size()) << "seed " << seed;
    EXPECT_TRUE(expected == lines.Lines()) << "seed " << seed;
  }
}

// Logs whose first fields mix addresses and other eight-byte texts, heavy in
// the letters some locales join into one (Danish AA, Welsh DD and FF): the
// index's order must stay the locale's whether or not both keys are
// hexadecimal. Run by CTest under Danish and Welsh as well, with
// KESTRIN_EXPECT_LCID naming the locale that must be in force.
TEST_F(AnalyzeMemoryTest, MixedLogsMatchTheModelInTheUsersLocale) {
  if (const char *expected = std::getenv("KESTRIN_EXPECT_LCID")) {
    ASSERT_EQ(GetUserDefaultLCID(), std::strtoul(expected, nullptr, 16))
        << "the locale named by LC_ALL is not in force (is it generated on this machine?)";
  }
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    auto pick = [&](const char *pool) { return pool[random() % std::strlen(pool)]; };
    // A first field over few symbols, so that keys share long prefixes; one
    // in three holds a letter that is no digit.
    auto key = [&] {
      std::string text(8, '0');
      for (char &ch : text)
        ch = pick("0AAADDDFFFaadf1");
      if (random() % 3 == 0)
        text[random() % 8] = pick("ZGLHYW");
      return text;
    };
    Lines baseline;
    for (int i = 0; i < 3000; ++i)
      baseline.push_back(key() + "\t" + std::to_string(i));
    bool same = false;
    RecordingLines identical;
    EXPECT_EQ(1, Compare(CrLfLines(baseline), CrLfLines(baseline), identical)) << "seed " << seed;
    ASSERT_FALSE(error_.has_value()) << "seed " << seed << ": " << error_->message;
    EXPECT_EQ(ModelReport(baseline, baseline, same), identical.Lines()) << "seed " << seed;

    // The later log: most baseline lines in another order, and leaks at
    // unreadable addresses (below 64 KiB) spelt with the same letters.
    Lines later;
    for (const std::string &line : baseline)
      if (random() % 10 != 0)
        later.push_back(line);
    for (int i = 0; i < 300; ++i) {
      std::string leak = "0000" + key().substr(4);
      later.push_back(leak + "\t" + std::to_string(i));
    }
    std::shuffle(later.begin(), later.end(), random);
    RecordingLines differing;
    EXPECT_EQ(0, Compare(CrLfLines(later), CrLfLines(baseline), differing)) << "seed " << seed;
    ASSERT_FALSE(error_.has_value()) << "seed " << seed << ": " << error_->message;
    const Lines expected = ModelReport(baseline, later, same);
    ASSERT_EQ(expected.size(), differing.Lines().size()) << "seed " << seed;
    EXPECT_TRUE(expected == differing.Lines()) << "seed " << seed;
  }
}

} // namespace
