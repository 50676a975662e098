// The stacks a later log names for its leaks (tools/console/LogStacks.h):
// each leak found again by its address among the log's lines, the table of
// stacks read as the writer writes it, and whatever else a file may hold
// ignored or said plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/console/LogStacks.h"

using kestrin_console::kNoRecordedStack;
using kestrin_console::TLogStacks;

namespace {

// The stacks of Log for the leak lines Leaks, the log fed in pieces of
// Piece bytes (0: at once).
TLogStacks Read(const std::vector<std::string> &leaks, const std::string &log,
                std::size_t piece = 0) {
  TLogStacks stacks(leaks);
  for (std::size_t at = 0; at < log.size(); at += piece == 0 ? log.size() : piece)
    stacks.Feed(log.data() + at, piece == 0 ? log.size() : std::min(piece, log.size() - at));
  stacks.Finish();
  return stacks;
}

const std::string kLeak = "00002000\t      24 ";
const std::string kBlock = "00002000\t      24 @11\r\n";
const std::string kAtMake = "allocated at MAKE (a.pas:3) ← main (a.pas:9)";

// A table line as the Pascal kit writes it is taken in whole; every line
// that is not one is ignored and counted, and the leak then has the site
// the rest of the log gives it.
TEST(LogStacks, TableLinesAreTakenOnlyWholeAndWellFormed) {
  const std::string good = "Kestrin-stack @11\tMAKE (a.pas:3)\tmain (a.pas:9)\r\n";
  const std::string lacked = "stack @11, which the log's table of stacks lacks";
  const struct {
    std::string what, table, site;
    std::size_t ignored;
  } cases[] = {
      {"well formed", good, kAtMake, 0},
      {"the last line without its end", "Kestrin-stack @11\tMAKE (a.pas:3)\tmain (a.pas:9)",
       kAtMake, 0},
      {"ended by a CR alone", "Kestrin-stack @11\tMAKE (a.pas:3)\tmain (a.pas:9)\r", kAtMake, 0},
      {"an id in lower case", "Kestrin-stack @011\tMAKE (a.pas:3)\tmain (a.pas:9)\r\n", kAtMake, 0},
      {"a cut stack", "Kestrin-stack @11\tMAKE (a.pas:3)\t...\r\n",
       "allocated at MAKE (a.pas:3) ← ...", 0},
      {"the first line of an id stands",
       good + "Kestrin-stack @11\tELSEWHERE (b.pas:1)\r\n", kAtMake, 1},
      {"the same line twice", good + good, kAtMake, 1},
      {"before the block lines: the table may stand anywhere", good, kAtMake, 0},
      {"no frames", "Kestrin-stack @11\r\n", lacked, 1},
      {"no frames after a tab", "Kestrin-stack @11\t\r\n", lacked, 1},
      {"an empty frame", "Kestrin-stack @11\tMAKE (a.pas:3)\t\tmain (a.pas:9)\r\n", lacked, 1},
      {"no id", "Kestrin-stack @\tMAKE (a.pas:3)\r\n", lacked, 1},
      {"id 0", "Kestrin-stack @0\tMAKE (a.pas:3)\r\n", lacked, 1},
      {"an id of nine digits", "Kestrin-stack @000000011\tMAKE (a.pas:3)\r\n", lacked, 1},
      {"an id not hex", "Kestrin-stack @1G\tMAKE (a.pas:3)\r\n", lacked, 1},
      {"a blank after the id", "Kestrin-stack @11 \tMAKE (a.pas:3)\r\n", lacked, 1},
      {"a bare LF in a frame (one line to the library)",
       "Kestrin-stack @11\tMAKE (a.pas:3)\nmain (a.pas:9)\r\n", lacked, 1},
      {"a control byte in a frame", "Kestrin-stack @11\tMA\x01KE (a.pas:3)\r\n", lacked, 1},
      {"another mark's case: not a table line", "kestrin-stack @11\tMAKE (a.pas:3)\r\n", lacked, 0},
      {"a frame past its limit",
       "Kestrin-stack @11\t" + std::string(TLogStacks::kMaxFrameText + 1, 'F') + "\r\n", lacked, 1},
      {"more frames than a stack has",
       [] {
         std::string line = "Kestrin-stack @11";
         for (std::size_t i = 0; i <= TLogStacks::kMaxFrames; ++i)
           line += "\tF (a.pas:1)";
         return line + "\r\n";
       }(),
       lacked, 1},
      // frames each within their limits, more bytes than a line may have
      {"a line past the line limit",
       [] {
         std::string line = "Kestrin-stack @11";
         while (line.size() <= TLogStacks::kMaxLine)
           line += "\t" + std::string(TLogStacks::kMaxFrameText, 'F');
         return line + "\r\n";
       }(),
       lacked, 1},
  };
  for (const auto &c : cases) {
    const bool before = c.what.rfind("before", 0) == 0;
    const std::string log = before ? c.table + kBlock : kBlock + c.table;
    for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
      TLogStacks stacks = Read({kLeak}, log, piece);
      EXPECT_EQ(c.site, stacks.SiteOf(kLeak)) << c.what << ", pieces of " << piece;
      EXPECT_EQ(c.ignored, stacks.Ignored()) << c.what << ", pieces of " << piece;
    }
  }
}

// A leak line's stack is its block line's id: the lines of an address
// that the report lists are its log's last ones, in order; a line with no
// id or one that is not hex names no stack.
TEST(LogStacks, EachLeakTakesTheIdOfItsOwnLogLine) {
  const std::string table = "Kestrin-stack @11\tA (a.pas:1)\r\n"
                            "Kestrin-stack @22\tB (b.pas:2)\r\n"
                            "Kestrin-stack @33\tC (c.pas:3)\r\n";
  const std::string a = "allocated at A (a.pas:1)", b = "allocated at B (b.pas:2)",
                    c = "allocated at C (c.pas:3)";
  const struct {
    std::string what, blocks;
    std::vector<std::string> leaks, sites;
  } cases[] = {
      {"one line each", "00001000\t      16 @11\r\n00002000\t      16 @22\r\n",
       {"00001000\t      16 ", "00002000\t      16 "}, {a, b}},
      {"the address in lower case", "0000abcd\t      16 @22\r\n", {"0000ABCD\t      16 "}, {b}},
      {"the report's descriptions after the 18 bytes", "00001000\t      16 @33\r\n",
       {"00001000\t      16 Ｃ\tTOrder"}, {c}},
      {"a size of ten digits", "00001000\t4000000000 @22\r\n", {"00001000\t4000000000"}, {b}},
      // three lines of one address, one matched by the baseline: the
      // library lists the last two
      {"the last lines of an address",
       "00001000\t      16 @11\r\n00001000\t      16 @22\r\n00001000\t      16 @33\r\n",
       {"00001000\t      16 ", "00001000\t      16 "}, {b, c}},
      {"lines of one address, told by their sizes",
       "00001000\t      16 @11\r\n00001000\t      24 @22\r\n",
       {"00001000\t      24 ", "00001000\t      16 "}, {b, a}},
      {"no id", "00001000\t      16 \r\n", {"00001000\t      16 "}, {kNoRecordedStack}},
      {"an id not hex", "00001000\t      16 @1X\r\n", {"00001000\t      16 "}, {kNoRecordedStack}},
      {"an id of nine digits", "00001000\t      16 @000000011\r\n", {"00001000\t      16 "},
       {kNoRecordedStack}},
      {"an @ in the nine bytes", "00001000\t  @11    \r\n", {"00001000\t  @11    "},
       {kNoRecordedStack}},
      {"a block line past the line limit",
       "00001000\t      16 " + std::string(TLogStacks::kMaxLine, ' ') + "@11\r\n",
       {"00001000\t      16 "}, {kNoRecordedStack}},
      {"a leak the log does not have", "00001000\t      16 @11\r\n", {"00009000\t      16 "},
       {kNoRecordedStack}},
      {"an id the table lacks", "00001000\t      16 @44\r\n", {"00001000\t      16 "},
       {"stack @44, which the log's table of stacks lacks"}},
  };
  for (const auto &cs : cases) {
    TLogStacks stacks = Read(cs.leaks, cs.blocks + table);
    ASSERT_TRUE(stacks.HasTable()) << cs.what;
    // Twice: the printed report and the summary each go through the leaks once.
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < cs.leaks.size(); ++i)
        EXPECT_EQ(cs.sites[i], stacks.SiteOf(cs.leaks[i])) << cs.what << ", leak " << i;
  }
}

TEST(LogStacks, FramesComeOneEachOrTheReasonThereAreNone) {
  const std::string log = "00001000\t      16 @11\r\n00002000\t      16 \r\n"
                          "Kestrin-stack @11\tMAKE (a.pas:3)\tmain (a.pas:9)\r\n";
  TLogStacks stacks = Read({"00001000\t      16 ", "00002000\t      16 "}, log);
  EXPECT_EQ((std::vector<std::string>{"MAKE (a.pas:3)", "main (a.pas:9)"}),
            stacks.FramesOf("00001000\t      16 "));
  EXPECT_EQ(std::vector<std::string>{kNoRecordedStack}, stacks.FramesOf("00002000\t      16 "));
  EXPECT_EQ(1u, stacks.LeaksWithIds());
}

// Without a table the log gives no sites, however its lines look; a log
// that names stacks without a table says so by its count.
TEST(LogStacks, ALogWithoutATableHasNone) {
  const struct {
    std::string what, log;
    std::size_t withIds;
  } cases[] = {
      {"empty", "", 0},
      {"ids without a table", "00001000\t      16 @11\r\n", 1},
      {"only malformed table lines", "00001000\t      16 @11\r\nKestrin-stack @11\r\n", 1},
      {"a table whose lines a bare LF joins", "Kestrin-stack @11\tA (a.pas:1)\n\n", 0},
  };
  for (const auto &c : cases) {
    TLogStacks stacks = Read({"00001000\t      16 "}, c.log);
    EXPECT_FALSE(stacks.HasTable()) << c.what;
    EXPECT_EQ(c.withIds, stacks.LeaksWithIds()) << c.what;
  }
}

} // namespace
