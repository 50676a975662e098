// The comparison on mutated logs, through the DLL, against the counted
// multiset model: every mix of CR, LF and NUL as line ends and inside lines,
// inserted tabs and junk bytes, deleted bytes, very long and very short
// lines, an address repeated tens of thousands of times. Seeds are fixed; a
// failure names the seed, and the logs of a failing seed are kept in the
// scratch folder's parent under their seed's name for replay.
#include <windows.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FaultHost.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/ReportModel.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

namespace kestrin_test {
namespace {

using Lines = std::vector<std::string>;

// Writes logs from a seed. Keys are "0000" and four hexadecimal digits in
// mixed case (blocks below 64 KiB: never mapped, described alike); the text
// after the tab holds no hexadecimal digit, and mutations add none, so that
// any key that reads as an address is one of those.
class LogMaker {
public:
  explicit LogMaker(unsigned seed) : random_(seed) {}

  std::string Baseline() {
    pool_.clear();
    std::string log;
    const int lines = Pick(0, 4) == 0 ? Pick(0, 3) : Pick(200, 3000);
    for (int i = 0; i < lines; ++i)
      log += Line(true);
    if (Pick(0, 5) == 0) // an address repeated many times
      for (int i = 0, n = Pick(5000, 40000); i < n; ++i)
        log += Key(pool_.empty() ? 0x1230 : pool_[0]) + "\tn=\r\n";
    return Mutate(log);
  }

  // A later log: mostly the baseline's addresses again, some new.
  std::string Later() {
    std::string log;
    const int lines = Pick(0, 4) == 0 ? Pick(0, 3) : Pick(200, 3000);
    for (int i = 0; i < lines; ++i)
      log += Line(false);
    return Mutate(log);
  }

private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string Key(std::uint32_t address) {
    static const char upper[] = "0123456789ABCDEF", lower[] = "0123456789abcdef";
    std::string key = "0000";
    for (int shift = 12; shift >= 0; shift -= 4)
      key += (Pick(0, 1) ? upper : lower)[(address >> shift) & 15];
    return key;
  }

  std::string Ending() {
    static const char *const endings[] = {"\r\n", "\r\n", "\r\n", "\r", "\n", "\n\r", "\r\r", ""};
    return endings[Pick(0, 7)];
  }

  std::string Line(bool baseline) {
    std::uint32_t address;
    if (!baseline && !pool_.empty() && Pick(0, 3) != 0)
      address = pool_[static_cast<size_t>(Pick(0, static_cast<int>(pool_.size()) - 1))];
    else
      address = static_cast<std::uint32_t>(Pick(0, 0xFFF)) * 16;
    if (baseline)
      pool_.push_back(address);
    const int kind = Pick(0, 99);
    if (kind < 5)
      return Ending(); // empty
    if (kind < 10)
      return Key(address) + Ending(); // no tab
    if (kind < 15)
      return Key(address) + "\t" + Ending(); // the address and the tab only
    if (kind < 16)
      return Key(address) + "\tn=" + std::string(Pick(1, 100000), 'z') + Ending(); // very long
    if (kind < 21) // a first field too short
      return Key(address).substr(0, static_cast<size_t>(Pick(0, 7))) + "\tn=z" + Ending();
    return Key(address) + "\tn=" + std::string(static_cast<size_t>(Pick(0, 20)), 'y') + Ending();
  }

  // Random insertions, deletions and overwrites with line-end, NUL, tab and
  // non-hexadecimal bytes.
  std::string Mutate(std::string log) {
    static const char alphabet[] = {'\r', '\n', '\0', '\t', 'G', 'z', '\r', '\n'};
    const int edits = log.empty() ? Pick(0, 3) : Pick(0, 40);
    for (int i = 0; i < edits; ++i) {
      const size_t at = static_cast<size_t>(Pick(0, static_cast<int>(log.size())));
      const char byte = alphabet[Pick(0, 7)];
      switch (Pick(0, 2)) {
      case 0:
        log.insert(at, 1, byte);
        break;
      case 1:
        if (at < log.size())
          log.erase(at, 1);
        break;
      default:
        if (at < log.size())
          log[at] = byte;
        break;
      }
    }
    return log;
  }

  std::mt19937 random_;
  std::vector<std::uint32_t> pool_;
};

TEST(FuzzLog, MutatedLogsGiveTheModelsReport) {
  KestrinLibrary dll;
  ASSERT_TRUE(dll.Ok());
  ScratchDir dir("KestrinFuzzLog");
  const std::string temp = dir.File("temp");
  ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
  TempFolderScope scope(temp);
  const std::string baselineLog = dir.File("baseline.log"), laterLog = dir.File("later.log");

  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LogMaker maker(seed);
    const std::string baseline = maker.Baseline();
    const std::string later = maker.Later();
    WriteBytes(baselineLog, baseline);
    WriteBytes(laterLog, later);
    bool same = false;
    const Lines expected = ModelReport(SplitLogLines(baseline), SplitLogLines(later), same);
    RecordingLines lines;
    const CompareOutcome outcome = CompareThrough(dll.AnalyzeMemory, laterLog, baselineLog, lines);
    ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message;
    EXPECT_EQ(outcome.result, same ? 1 : 0);
    EXPECT_EQ(FilesIn(temp).size(), 0u);
    if (lines.Lines() == expected)
      continue;
    // Keep the logs for replay and say where the reports part.
    const std::string keep = dir.Path() + "\\..\\KestrinFuzzLog_seed" + std::to_string(seed);
    CopyFileA(baselineLog.c_str(), (keep + "_baseline.log").c_str(), FALSE);
    CopyFileA(laterLog.c_str(), (keep + "_later.log").c_str(), FALSE);
    size_t first = 0;
    while (first < expected.size() && first < lines.Lines().size() &&
           expected[first] == lines.Lines()[first])
      ++first;
    ADD_FAILURE() << "reports differ from line " << first << " (" << expected.size()
                  << " lines expected, " << lines.Lines().size() << " given); logs kept as " << keep
                  << "_*.log";
  }
}

} // namespace
} // namespace kestrin_test
