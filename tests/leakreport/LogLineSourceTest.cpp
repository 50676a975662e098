// TLogLineSource: it must split every byte file into the same lines as
// TWin32File::ReadLn, whatever the mix of CR, LF and NUL and wherever a line
// end falls against either reader's chunks, and keep only a bounded head.
#include "leakreport/LogLineSource.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/foundation/ScratchDir.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"
#include "win32file/VonkWin.h"

using namespace kestrin;
using kestrin_test::ScratchDir;
using kestrin_test::WriteBytes;

namespace {

struct Line {
  std::string head;
  std::uint64_t length;
  bool operator==(const Line &other) const { return head == other.head && length == other.length; }
};

// Every line of the file as ReadLn gives it, cut to HeadLimit bytes.
std::vector<Line> LinesByReadLn(const std::string &name, std::size_t headLimit) {
  TWin32File file(nullptr);
  file.Open(name, true, false);
  std::vector<Line> lines;
  std::string text;
  while (!file.Eof()) {
    const std::int32_t length = file.ReadLn(text);
    EXPECT_EQ(static_cast<std::size_t>(length), text.size());
    lines.push_back({text.substr(0, headLimit), text.size()});
  }
  return lines;
}

std::vector<Line> LinesBySource(const std::string &name, std::size_t headLimit) {
  TWin32File file(nullptr);
  file.Open(name, true, false);
  TLogLineSource source(file, headLimit);
  std::vector<Line> lines;
  while (!source.Eof()) {
    source.ReadLine();
    EXPECT_LE(source.Head().size(), headLimit);
    lines.push_back({source.Head(), source.Length()});
  }
  EXPECT_EQ(file.Position(), file.Size());
  return lines;
}

// Both readers, with the comparison's head limit and with whole lines.
void ExpectSameSplit(const std::string &name, const std::string &what) {
  for (std::size_t limit : {TLogLineSource::kHeadLimit, std::size_t(1) << 20}) {
    const std::vector<Line> expected = LinesByReadLn(name, limit);
    const std::vector<Line> actual = LinesBySource(name, limit);
    ASSERT_EQ(expected.size(), actual.size()) << what << ", head limit " << limit;
    for (std::size_t i = 0; i < expected.size(); ++i)
      ASSERT_TRUE(expected[i] == actual[i]) << what << ", head limit " << limit << ", line " << i;
  }
}

class LogLineSourceTest : public ::testing::Test {
protected:
  ScratchDir dir{"LogLineSource"};
};

TEST_F(LogLineSourceTest, SmallCasesSplitAsReadLnDoes) {
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"CR LF", "AB\r\nCD", {"AB", "CD"}},
      {"CR alone", "AB\rCD", {"AB", "CD"}},
      {"bare LF belongs to the line", "AB\nCD", {"AB\nCD"}},
      {"two CR LF", "\r\n\r\n", {"", ""}},
      {"ends with CR", "AB\r", {"AB"}},
      {"LF CR", "A\n\rB", {"A\n", "B"}},
      {"CR CR LF", "A\r\r\nB", {"A", "", "B"}},
      {"NUL bytes", std::string("A\0B\r\n\0", 6), {std::string("A\0B", 3), std::string("\0", 1)}},
      {"only LF", "\n", {"\n"}},
  };
  for (const Case &c : cases) {
    const std::string name = dir.File("small.log");
    WriteBytes(name, c.bytes);
    std::vector<std::string> got;
    TWin32File file(nullptr);
    file.Open(name, true, false);
    TLogLineSource source(file, 100);
    while (!source.Eof()) {
      source.ReadLine();
      got.push_back(source.Head());
    }
    EXPECT_EQ(c.lines, got) << c.what;
    file.Close();
    ExpectSameSplit(name, c.what);
  }
}

TEST_F(LogLineSourceTest, RandomMixesOfCrLfAndNul) {
  std::mt19937 random(20261222);
  const char alphabet[] = {'\r', '\n', '\0', 'a', '\t'};
  const std::string name = dir.File("random.log");
  for (int round = 0; round < 300; ++round) {
    // Each round weights the five bytes afresh, from all line ends to none.
    std::vector<double> weights(5);
    for (double &w : weights)
      w = std::uniform_real_distribution<double>(0, 1)(random);
    if (round % 7 == 0)
      weights[0] = weights[1] = 0.02;
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    const int size = std::uniform_int_distribution<int>(0, 1200)(random);
    std::string bytes;
    for (int i = 0; i < size; ++i)
      bytes += alphabet[pick(random)];
    WriteBytes(name, bytes);
    ExpectSameSplit(name, "round " + std::to_string(round));
    if (HasFatalFailure())
      return;
  }
}

// Line ends placed on and around the chunk boundaries of both readers: 256
// bytes for ReadLn, 64 KiB for the source.
TEST_F(LogLineSourceTest, LineEndsOnChunkBoundaries) {
  const std::vector<std::size_t> offsets = {254,   255,   256,   257,   511,    512,
                                            65534, 65535, 65536, 65537, 131071, 131072};
  const std::vector<std::string> ends = {"\r\n", "\rX", "\r\r\n", "\n\r", "\r\r", "\r\0"};
  const std::string name = dir.File("boundary.log");
  for (const std::string &end : ends) {
    for (std::size_t offset : offsets) {
      std::string bytes(131080, 'a');
      bytes.replace(offset, end.size(), end);
      bytes.replace(offset / 2, end.size(), end); // one more end, well before
      WriteBytes(name, bytes);
      ExpectSameSplit(name, "end of " + std::to_string(end.size()) + " bytes at " +
                                std::to_string(offset));
      // The file ends inside or right after that line end.
      for (std::size_t cut = offset + 1; cut <= offset + end.size(); ++cut) {
        WriteBytes(name, bytes.substr(0, cut));
        ExpectSameSplit(name, "cut at " + std::to_string(cut));
      }
      if (HasFatalFailure())
        return;
    }
  }
}

TEST_F(LogLineSourceTest, LongLineKeepsOnlyItsHead) {
  const std::string name = dir.File("long.log");
  std::string bytes(3 * 1024 * 1024 + 5, 'x');
  bytes.replace(0, 9, "00A41B30\t");
  bytes += "\r\nnext";
  WriteBytes(name, bytes);
  TWin32File file(nullptr);
  file.Open(name, true, false);
  TLogLineSource source(file);
  source.ReadLine();
  EXPECT_EQ("00A41B30\txxxxxxxxx", source.Head());
  EXPECT_EQ(3u * 1024 * 1024 + 5, source.Length());
  // What a line costs does not grow with the line.
  EXPECT_LT(source.Head().capacity(), 64u);
  source.ReadLine();
  EXPECT_EQ("next", source.Head());
  EXPECT_TRUE(source.Eof());
  source.ReadLine(); // at the end: an empty line, nothing read
  EXPECT_EQ("", source.Head());
  EXPECT_EQ(0u, source.Length());
}

} // namespace
