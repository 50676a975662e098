// Pairing two logs in memory before the library compares them
// (kestrin_pair.h): the library's report on the residual logs is its report
// on the whole logs, byte for byte, on random log pairs in the user's locale
// (this executable also runs under Danish and Welsh, whose collations join
// pairs of hexadecimal digits); the residual logs of a comparison go away,
// and a log the pairing cannot read leaves the whole logs to the library.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kestrin_call.h"
#include "kestrin_pair.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/RecordingLines.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::FilesIn;
using kestrin_test::PathExists;
using kestrin_test::ReadBytes;
using kestrin_test::RecordingLines;
using kestrin_test::ScratchDir;
using kestrin_test::WriteBytes;

namespace {

using Lines = std::vector<std::string>;

// The shapes of the random pairs.
enum class Shape {
  Mixed,      // duplicates, case, first fields that are no address or no entry
  MostlySame, // heap logs: the later log is the baseline reordered, a few lines changed
  EmptyLater, // the later log is empty
  EmptyBoth,  // both logs are empty
  BareLf,     // the later log ends its lines with a bare LF (one line)
  CrOnly,     // lines end with a CR alone
  LongLines,  // lines longer than a read chunk
  Boundaries, // a line end's CR and LF, or a key, on both sides of a chunk's end
  ZeroRuns,   // runs of zero bytes over several read chunks, as a sparse log's holes, with
              // entry lines after them
  EveryPlace, // a line's CR at every place of the search's steps, after zero bytes and
              // after others
};

class Generator {
public:
  // Plain: every line an entry line of an address, as a heap log has.
  Generator(unsigned seed, bool plain) : random_(seed), plain_(plain) {}

  // A first field of eight bytes: an address below 64 KiB (unreadable, so
  // each leak is described alike on every run) over few symbols, so that
  // keys repeat and differ only in case; now and then with a byte that is no
  // digit, a Chinese character, a full-width digit or letter, a character
  // that collates as two digits, or a zero byte.
  std::string Key() {
    std::string key = "0000";
    for (int i = 0; i < 4; ++i)
      key += Pick("0AaDdFfcC1");
    switch (plain_ ? 99 : random_() % 12) {
    case 0:
      key[4 + random_() % 4] = Pick("ZGLHYWxz");
      break;
    case 1:
      key.replace(4 + random_() % 3, 2, "\xB0\xA1"); // 啊
      break;
    case 2:
      // Full-width 0, A, a, f, and the square "cc", which the Chinese
      // locale collates equal to two letters C.
      key.replace(4 + random_() % 3, 2,
                  Pick({"\xA3\xB0", "\xA3\xC1", "\xA3\xE1", "\xA3\xE6", "\xA9\x50", "\xA9\x50"}));
      break;
    case 3:
      key[4 + random_() % 4] = '\0';
      break;
    default:
      break;
    }
    return key;
  }

  // One line: mostly an entry line, sometimes a first field of seven or nine
  // bytes, a tab in the first eight, no tab at all or an empty line.
  std::string Line(const std::string &key, bool longLines) {
    std::string tail = std::to_string(random_() % 100000) + " ";
    if (longLines)
      tail += std::string(270000 + random_() % 1000, 'q'); // a read is 256 KiB
    switch (plain_ ? 99 : random_() % 16) {
    case 0:
      return key.substr(0, 7) + "\t" + tail;
    case 1:
      return key + "0\t" + tail;
    case 2:
      return key.substr(0, 3) + "\t" + key.substr(4) + "\t" + tail;
    case 3:
      return key + " " + tail;
    case 4:
      return "";
    default:
      return key + "\t" + tail;
    }
  }

  Lines Log(std::size_t count, bool longLines) {
    Lines log;
    for (std::size_t i = 0; i < count; ++i)
      log.push_back(Line(Key(), longLines));
    return log;
  }

  // Most lines of Log in another order, some dropped, some new, some with
  // their address in the other case.
  Lines Changed(const Lines &log) {
    Lines later;
    for (const std::string &line : log) {
      if (random_() % 20 == 0)
        continue;
      std::string copy = line;
      if (random_() % 10 == 0)
        for (std::size_t i = 0; i < 8 && i < copy.size(); ++i)
          if (copy[i] >= 'A' && copy[i] <= 'F')
            copy[i] = static_cast<char>(copy[i] + 32);
      later.push_back(copy);
      if (random_() % 30 == 0)
        later.push_back(copy); // a second occurrence
    }
    for (std::size_t i = 0; i < log.size() / 20 + 1; ++i)
      later.push_back(Line(Key(), false));
    std::shuffle(later.begin(), later.end(), random_);
    return later;
  }

private:
  char Pick(const char *pool) { return pool[random_() % std::strlen(pool)]; }
  const char *Pick(std::initializer_list<const char *> pool) {
    return pool.begin()[random_() % pool.size()];
  }
  std::mt19937 random_;
  bool plain_;
};

std::string Joined(const Lines &lines, const char *end) {
  std::string text;
  for (const std::string &line : lines)
    text += line + end;
  return text;
}

struct Report {
  int result = -2;
  Lines lines;
  std::string error;
};

Report Analyze(const std::string &later, const std::string &baseline) {
  Report report;
  RecordingLines lines;
  KestrinError error;
  report.result =
      KestrinTryAnalyzeMemory(later.c_str(), baseline.c_str(), lines.Interface(), &error);
  report.lines = lines.Lines();
  if (report.result < 0)
    report.error = error.Message;
  return report;
}

bool UserLocaleIsChinese() { return GetUserDefaultLCID() == 0x0804; }

TEST(KitPair, ResidualLogsGiveTheReportOfTheWholeLogs) {
  if (const char *expected = std::getenv("KESTRIN_EXPECT_LCID")) {
    ASSERT_EQ(GetUserDefaultLCID(), std::strtoul(expected, nullptr, 16))
        << "the locale named by LC_ALL is not in force (is it generated on this machine?)";
  }
  ScratchDir dir("KitPair");
  const std::string first = dir.File("first.log"), second = dir.File("second.log");
  const std::string laterResidual = dir.File("later.res"), baseResidual = dir.File("base.res");
  const struct {
    Shape shape;
    std::size_t lines;
  } cases[] = {{Shape::Mixed, 3000},   {Shape::MostlySame, 4000}, {Shape::EmptyLater, 500},
               {Shape::EmptyBoth, 0},  {Shape::BareLf, 300},      {Shape::CrOnly, 1000},
               {Shape::LongLines, 40}, {Shape::Boundaries, 2000}, {Shape::ZeroRuns, 2000},
               {Shape::EveryPlace, 1000}};
  for (unsigned seed : {1u, 2u}) {
    for (const auto &c : cases) {
      Generator generate(seed * 100 + static_cast<unsigned>(c.shape), c.shape == Shape::MostlySame);
      Lines baseline = generate.Log(c.lines, c.shape == Shape::LongLines);
      Lines later = c.shape == Shape::EmptyLater || c.shape == Shape::EmptyBoth
                        ? Lines()
                        : generate.Changed(baseline);
      if (c.shape == Shape::MostlySame) {
        later = baseline;
        std::shuffle(later.begin(), later.end(), std::mt19937(seed));
        later.resize(later.size() - 40);
        later.push_back("0000ABCD\tnew");
      }
      if (c.shape == Shape::Boundaries) {
        // A first line that puts its CR last in the first read (256 KiB)
        // and its LF first in the next (seed 1), or the next line's key
        // across the two reads (seed 2).
        const std::string padding(seed == 1 ? 262143 : 262137, 'p');
        later.insert(later.begin(), padding);
        baseline.insert(baseline.begin(), padding);
      }
      if (c.shape == Shape::ZeroRuns) {
        // A line of zero bytes alone, one that has a key after its zeros
        // (no entry line: its first bytes are zeros) and one whose zeros
        // follow its key, each past several reads; the lines after them are
        // entry lines of both logs.
        const std::string zeros((3u << 20) + seed * 7, '\0');
        baseline.insert(baseline.begin() + 10, zeros);
        baseline.insert(baseline.begin() + 500, zeros + baseline[600]);
        later.insert(later.begin() + 20, zeros);
        later.insert(later.begin() + 400, zeros + later[700]);
        later.insert(later.begin() + 900, later[901].substr(0, 9) + zeros);
      }
      if (c.shape == Shape::EveryPlace) {
        // Lines of every length up to well past two of the search's steps
        // (128 bytes): zero bytes alone (steps passed whole), other bytes,
        // and zeros with one other byte among them, then more zeros; each
        // between entry lines of both logs; with seed 2 lines end with a CR
        // alone.
        for (std::size_t length = 0; length < 300; ++length) {
          const std::string zeros(length, '\0');
          for (Lines *log : {&baseline, &later}) {
            log->insert(log->begin() + 4 * length, zeros);
            log->insert(log->begin() + 4 * length + 1, std::string(length, 'q'));
            log->insert(log->begin() + 4 * length + 2, zeros + "x" + std::string(200, '\0'));
          }
        }
      }
      const char *end =
          c.shape == Shape::CrOnly || (c.shape == Shape::EveryPlace && seed == 2) ? "\r" : "\r\n";
      WriteBytes(first, Joined(baseline, end));
      WriteBytes(second, c.shape == Shape::BareLf ? Joined(later, "\n") : Joined(later, end));
      // Both orders: each log as the later one.
      for (bool swapped : {false, true}) {
        const std::string &laterLog = swapped ? first : second;
        const std::string &baseLog = swapped ? second : first;
        const std::string what = "seed " + std::to_string(seed) + ", case " +
                                 std::to_string(static_cast<int>(c.shape)) +
                                 (swapped ? ", swapped" : "");
        const Report whole = Analyze(laterLog, baseLog);
        ASSERT_GE(whole.result, 0) << what << ": " << whole.error;
        KestrinPairCounts counts = {};
        const DWORD paired = KestrinPairLogs(laterLog.c_str(), baseLog.c_str(),
                                             laterResidual.c_str(), baseResidual.c_str(), &counts);
        if (paired == ERROR_NOT_SUPPORTED && !UserLocaleIsChinese()) {
          // A locale that takes pairs of digits for one letter decides
          // nothing; the whole logs go to the library.
          EXPECT_FALSE(PathExists(laterResidual)) << what;
          continue;
        }
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), paired) << what;
        const Report residual = Analyze(laterResidual, baseResidual);
        EXPECT_EQ(whole.result, residual.result) << what;
        ASSERT_EQ(whole.lines.size(), residual.lines.size()) << what;
        EXPECT_TRUE(whole.lines == residual.lines) << what;
        if (c.shape == Shape::MostlySame) {
          EXPECT_LT(counts.LaterKept + counts.BaselineKept, c.lines / 10)
              << what << ": the lines that match are taken off";
        }
      }
    }
  }
}

// The pairing in the kit's comparisons: residual logs that go again, and the
// whole logs when asked for or when a log cannot be read.
TEST(KitPair, ComparedLogsAreTemporaryAndFallBackToTheWholeLogs) {
  ScratchDir dir("KitPairNames");
  const std::string later = dir.File("later.log"), baseline = dir.File("baseline.log");
  WriteBytes(baseline, "00001000\t16\r\n00002000\t16\r\n");
  WriteBytes(later, "00001000\t16\r\n00003000\t16\r\n");
  const std::string missing = dir.File("missing.log");
  const struct {
    const std::string *later, *baseline;
    int whole;
    bool paired;
  } cases[] = {{&later, &baseline, 0, UserLocaleIsChinese()},
               {&later, &baseline, 1, false},
               {&missing, &baseline, 0, false},
               {&later, &missing, 0, false}};
  for (const auto &c : cases) {
    const std::string what = *c.later + " " + *c.baseline + " whole " + std::to_string(c.whole);
    const auto before = FilesIn(dir.Path());
    KestrinComparedLogs logs;
    KestrinBeginComparedLogs(&logs, c.later->c_str(), c.baseline->c_str(), dir.Path().c_str(),
                             c.whole);
    if (!c.paired && logs.Paired == 0) {
      EXPECT_EQ(*c.later, logs.Later) << what;
      EXPECT_EQ(*c.baseline, logs.Baseline) << what;
      EXPECT_EQ(before, FilesIn(dir.Path())) << what << ": no residual log is left";
    }
    if (c.paired) {
      ASSERT_NE(0, logs.Paired) << what;
      EXPECT_EQ("00003000\t16\r\n", ReadBytes(logs.Later)) << what;
      // A baseline line as the library reads it: its key and tab.
      EXPECT_EQ("00002000\t\r\n", ReadBytes(logs.Baseline)) << what;
    }
    KestrinEndComparedLogs(&logs);
    EXPECT_EQ(before, FilesIn(dir.Path())) << what;
  }
}

} // namespace
