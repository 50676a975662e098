// The tools' report printer (tools/console/ReportPrinter.h): where a leak line's
// description begins, what a report counts up to, and the printed form with
// and without descriptions.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/foundation/ScratchDir.h"
#include "support/win32file/TestFiles.h"
#include "tools/console/ReportPrinter.h"

using kestrin_console::BlockWriter;
using kestrin_console::SplitLeakLine;
using kestrin_console::Summarize;

namespace {

// Whatever the memory held, the terminal gets valid UTF-8: GBK characters
// converted, each byte that begins none written as \xNN.
TEST(ReportPrinter, GbkBecomesValidUtf8WithEveryOtherByteEscaped) {
  const struct {
    std::string gbk, utf8;
  } cases[] = {
      {"", ""},
      {"TOrder 20", "TOrder 20"},
      {"未关闭的连接", u8"未关闭的连接"},
      {"\x80", "\\x80"},
      {"a\xFF\xFE", "a\\xFF\\xFE"},
      {"\xB0", "\\xB0"},                 // a lead byte at the end
      {"\xB0" "0", "\\xB00"},            // a lead byte before no trail byte
      {"x\xB0\x7F", "x\\xB0\x7F"},
      {"未\x80关", u8"未\\x80关"},
      {"\x81\x40", u8"\u4E02"},          // the first pair of the code page
  };
  for (const auto &c : cases)
    EXPECT_EQ(kestrin_console::GbkToUtf8(c.gbk), c.utf8) << c.utf8;
}

// A full log line is 18 bytes: eight of address, a tab and nine more. The description may also
// begin earlier, after a shorter log line: "00000020\t24Ｘ" splits after 11 bytes. In the cases
// that split, the mark is followed by a tab or is an Ｘ that ends the line. In "Ｘ more" it is
// neither, so the whole line is log part and the description is empty.
TEST(ReportPrinter, TheDescriptionIsFoundByItsMark) {
  // Marks are two bytes wide in the report's encoding, and the offsets depend on it. In the line
  // with both Ｃ and Ｂ, the address and tab take 9 bytes, then Ｃ, a tab and "abcdef" take 2 + 1 +
  // 6, so Ｂ stands at offset 18 and wins over the Ｃ at 9.
  const struct {
    std::string line, logPart, description;
  } cases[] = {
      {"01DC0370\t      20 Ｃ\tTOrder", "01DC0370\t      20 ", "Ｃ\tTOrder"},
      {"01DC0420\t      21 Ｓ\t未关闭的连接", "01DC0420\t      21 ", "Ｓ\t未关闭的连接"},
      {"01DC0440\t      32 Ｂ\tEFBEADDE", "01DC0440\t      32 ", "Ｂ\tEFBEADDE"},
      {"00000020\t      16 ｓ\t00000000", "00000020\t      16 ", "ｓ\t00000000"},
      {"00000020\t      16 Ｘ", "00000020\t      16 ", "Ｘ"},
      // after a log line shorter than 18 bytes
      {"00000020\t24Ｘ", "00000020\t24", "Ｘ"},
      {"00000020\tＣ\tTOrder", "00000020\t", "Ｃ\tTOrder"},
      // a mark in the nine bytes is the log's when a description follows at 18
      {"00000020\tＣ\tabcdefＢ\t0011", "00000020\tＣ\tabcdef", "Ｂ\t0011"},
      // printed without a description: all log part
      {"00000020\t      24 ", "00000020\t      24 ", ""},
      {"00000020\t      24 Ｘ more", "00000020\t      24 Ｘ more", ""},
  };
  for (const auto &c : cases) {
    const auto leak = SplitLeakLine(c.line);
    // In each case the two parts joined give the input line back, so the split may neither drop
    // nor add a byte, not even the space before the mark.
    EXPECT_EQ(c.logPart, leak.logPart) << c.line;
    EXPECT_EQ(c.description, leak.description) << c.line;
  }
}

// The header above a line decides what it counts as: lines under the first header are leaks, bare
// addresses under the second are leftovers. Headers and the empty lines that close a section count
// as neither.
TEST(ReportPrinter, SummaryCountsLeaksSizesKindsClassesAndLeftovers) {
  const std::vector<std::string> report = {
      "未释放的内存：",
      "01DC0370\t      20 Ｃ\tTOrder",
      "01DC03B0\t      20 Ｃ\tTOrder",
      "01DC0408\t      12 Ｃ\tTConnection",
      "01DC0420\t      21 Ｓ\t未关闭的连接",
      "01DC0440\tabc      Ｂ\tEFBEADDE", // no number in the nine bytes
      "01DC0460\t429496729Ｘ",           // a log line of 19 bytes, cut to 18
      "",
      "之前分配的内存：",
      "01DC0308",
      "01DC0310",
      "",
  };
  const auto summary = Summarize(report);
  EXPECT_EQ(6u, summary.leaks);
  // One fewer than the leaks: the line with "abc" has no size to read. It still counts as a leak
  // and under its kind Ｂ, but adds nothing to the bytes.
  EXPECT_EQ(5u, summary.sized);
  // The last term is the nine digits left of the cut log line, taken as they stand. The total is
  // 429496802.
  EXPECT_EQ(20u + 20 + 12 + 21 + 429496729u, summary.bytes);
  EXPECT_EQ(2u, summary.leftovers);
  const std::map<std::string, std::size_t> kinds = {{"Ｃ", 3}, {"Ｓ", 1}, {"Ｂ", 1}, {"Ｘ", 1}};
  EXPECT_EQ(kinds, summary.byKind);
  // Only the text after a Ｃ mark is a class name. The text of the Ｓ string and the bytes of the Ｂ
  // block must not turn up here.
  const std::map<std::string, std::size_t> classes = {{"TOrder", 2}, {"TConnection", 1}};
  EXPECT_EQ(classes, summary.byClass);

  // Reports with one section or none: a count must stay 0 when its header is absent, and a report
  // that only says memory is in order has neither leaks nor leftovers.
  const struct {
    std::vector<std::string> report;
    std::size_t leaks, leftovers;
  } shapes[] = {
      {{"内存使用正常！", ""}, 0, 0},
      {{"之前分配的内存：", "0000ABCD", ""}, 0, 1},
      {{"未释放的内存：", "00000010\t8Ｘ", ""}, 1, 0},
  };
  for (const auto &s : shapes) {
    EXPECT_EQ(s.leaks, Summarize(s.report).leaks) << s.report[0];
    EXPECT_EQ(s.leftovers, Summarize(s.report).leftovers) << s.report[0];
  }
}

// Without descriptions the mark and what follows go, but the space that ends the log part stays.
// The summary then drops its kind and class lines and groups by size alone, so TOrder becomes
// "size 20".
TEST(ReportPrinter, PrintsUtf8WithOrWithoutDescriptionsThenTheSummary) {
  // The larger block comes second here and first among the printed groups, which shows that the
  // groups are sorted and not kept in report order. The sizes add up to 41.
  const std::vector<std::string> report = {"未释放的内存：", "01DC0370\t      20 Ｃ\tTOrder",
                                           "01DC0420\t      21 Ｘ", ""};
  kestrin_test::ScratchDir dir("ReportPrinter");
  const struct {
    bool descriptions;
    std::string printed;
  } cases[] = {
      {true,
       "\xE6\x9C\xAA\xE9\x87\x8A\xE6\x94\xBE\xE7\x9A\x84\xE5\x86\x85\xE5\xAD\x98\xEF\xBC\x9A\n"
       "01DC0370\t      20 \xEF\xBC\xA3\tTOrder\n"
       "01DC0420\t      21 \xEF\xBC\xB8\n\n"
       "Summary: 2 leaked blocks, 41 bytes; 0 addresses left over from the baseline.\n"
       "  by kind: \xEF\xBC\xA3 1 \xEF\xBC\xB8 1\n"
       "  by class: TOrder 1\n"
       "  2 groups, the largest total first:\n"
       "          1 block            21 bytes  \xEF\xBC\xB8 size 21\n"
       "          1 block            20 bytes  \xEF\xBC\xA3 TOrder\n"},
      {false,
       "\xE6\x9C\xAA\xE9\x87\x8A\xE6\x94\xBE\xE7\x9A\x84\xE5\x86\x85\xE5\xAD\x98\xEF\xBC\x9A\n"
       "01DC0370\t      20 \n"
       "01DC0420\t      21 \n\n"
       "Summary: 2 leaked blocks, 41 bytes; 0 addresses left over from the baseline.\n"
       "  2 groups, the largest total first:\n"
       "          1 block            21 bytes  size 21\n"
       "          1 block            20 bytes  size 20\n"},
  };
  for (const auto &c : cases) {
    const std::string file = dir.File(c.descriptions ? "with.txt" : "without.txt");
    {
      // Share mode 0 keeps the file from being opened again while this handle is open, so the
      // inner block must end before ReadBytes. The writer is declared after the handle and
      // therefore goes first.
      kestrin_test::RawHandle handle(file, GENERIC_WRITE, 0, CREATE_ALWAYS);
      ASSERT_TRUE(handle.Valid());
      BlockWriter out(handle.Get());
      kestrin_console::PrintReport(out, report, c.descriptions);
      kestrin_console::PrintSummary(out, Summarize(report), c.descriptions);
      // Flush hands back a Win32 error code, so a failed write shows up here and not only as a
      // difference in the bytes read below.
      EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), out.Flush());
    }
    EXPECT_EQ(c.printed, kestrin_test::ReadBytes(file)) << c.descriptions;
  }
}

// Bytes below 0x20 but TAB come from memory and from the logs: printed as
// '.', each report line stays one line of the output, the summary's too.
TEST(ReportPrinter, ControlBytesPrintAsFullStopsOneLinePerReportLine) {
  // The first leak line is split into two literals because a hexadecimal escape takes every digit
  // after it: "\x012" would be one character. The class line gives its length, 29, because the
  // constructor would otherwise stop at the zero byte, which is the last of the 29 and must print
  // as a full stop.
  const std::vector<std::string> report = {
      "未释放的内存：",
      "00000030\t\x01"
      "2\n4\x1F\r\xA3\xD3\tcr\rlf\ncrlf\r\n\x01\x1F\tend",
      std::string("00000040\t      16 \xA3\xC3\tT\r\nName\0", 29),
      "",
      "之前分配的内存：",
      "00000050",
      ""};
  kestrin_test::ScratchDir dir("ReportPrinterControls");
  // The report and the summary go to separate files, so the report can be compared whole while the
  // summary is only searched for the name.
  const std::string reportFile = dir.File("report.txt"), summaryFile = dir.File("summary.txt");
  {
    kestrin_test::RawHandle reportHandle(reportFile, GENERIC_WRITE, 0, CREATE_ALWAYS);
    kestrin_test::RawHandle summaryHandle(summaryFile, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_TRUE(reportHandle.Valid() && summaryHandle.Valid());
    BlockWriter reportOut(reportHandle.Get()), summaryOut(summaryHandle.Get());
    kestrin_console::PrintReport(reportOut, report, true);
    kestrin_console::PrintSummary(summaryOut, Summarize(report), true);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), reportOut.Flush());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), summaryOut.Flush());
  }
  EXPECT_EQ("\xE6\x9C\xAA\xE9\x87\x8A\xE6\x94\xBE\xE7\x9A\x84\xE5\x86\x85\xE5\xAD\x98\xEF\xBC\x9A\n"
            "00000030\t.2.4..\xEF\xBC\xB3\tcr.lf.crlf....\tend\n"
            "00000040\t      16 \xEF\xBC\xA3\tT..Name.\n"
            "\n"
            "\xE4\xB9\x8B\xE5\x89\x8D\xE5\x88\x86\xE9\x85\x8D\xE7\x9A\x84\xE5\x86\x85\xE5\xAD\x98"
            "\xEF\xBC\x9A\n"
            "00000050\n"
            "\n",
            kestrin_test::ReadBytes(reportFile));
  // The class name is whole on its summary line.
  const std::string summary = kestrin_test::ReadBytes(summaryFile);
  // A raw LF cannot be searched for as the CR is below, since LF also ends the summary's own
  // lines. Finding the name unbroken, with a full stop for each of CR, LF and NUL, covers it.
  EXPECT_NE(std::string::npos, summary.find("T..Name.")) << summary;
  EXPECT_EQ(std::string::npos, summary.find('\r')) << summary;
}

// The groups: objects by class, other blocks by kind and size (by size
// alone without descriptions), split by place when one is given; the
// largest total first, then the most blocks.
TEST(ReportPrinter, GroupsTheLeaksLargestTotalFirst) {
  // The sizes are chosen to collide. Size 28 occurs under ｓ and Ｂ, so it is two groups by kind (84
  // and 28 bytes) but one of 112 by size. The two TOrder objects differ in size, so they are one
  // group of 44 by class but two by size. Two blocks of 16 tie with one of 32, and the group with
  // more blocks goes first.
  const std::vector<std::string> report = {
      "未释放的内存：",
      "00000010\t      28 ｓ\t00000000000000000000000000000000",
      "00000020\t      28 ｓ\t00000000000000000000000000000000",
      "00000030\t      28 ｓ\t00000000000000000000000000000000",
      "00000040\t      20 Ｃ\tTOrder",
      "00000050\t      24 Ｃ\tTOrder",
      "00002000\t     100 Ｃ\tTConnection",
      "00002010\t      28 Ｂ\tEFBEADDE",
      "00002020\t      32 Ｂ\tEFBEADDE",
      "00002030\tabc      Ｂ\tEFBEADDE",
      "00002040\t      16 Ｘ",
      "00002050\t      16 Ｘ",
      "",
  };
  using Group = std::tuple<std::string, std::string, std::string, std::size_t, std::uint64_t>;
  // A summary carries both groupings, and bySize picks which one to read. Tuples give the
  // comparison and the failure output that the group type may not have.
  const auto groups = [](const kestrin_console::ReportSummary &summary, bool bySize) {
    std::vector<Group> all;
    for (const auto &g : bySize ? summary.sizeGroups : summary.groups)
      all.emplace_back(g.kind, g.name, g.place, g.count, g.bytes);
    return all;
  };
  // The place function gets the leak line and looks at its first five characters: "00000010" is
  // low, "00002010" is high. This splits the 112 bytes of size 28 into 84 low and 28 high, which
  // puts the single block of 100 first.
  const kestrin_console::LeakPlace low = [](const std::string &line) {
    return line.compare(0, 5, "00000") == 0 ? std::string("low") : std::string("high");
  };
  const struct {
    const char *what;
    kestrin_console::ReportSummary summary;
    bool bySize;
    std::vector<Group> groups;
  } cases[] = {
      {"by kind and class or size",
       Summarize(report),
       false,
       {Group{"Ｃ", "TConnection", "", 1, 100}, Group{"ｓ", "      28 ", "", 3, 84},
        Group{"Ｃ", "TOrder", "", 2, 44}, Group{"Ｘ", "      16 ", "", 2, 32},
        Group{"Ｂ", "      32 ", "", 1, 32}, Group{"Ｂ", "      28 ", "", 1, 28},
        Group{"Ｂ", "abc      ", "", 1, 0}}},
      {"by size alone",
       Summarize(report),
       true,
       {Group{"", "      28 ", "", 4, 112}, Group{"", "     100 ", "", 1, 100},
        Group{"", "      16 ", "", 2, 32}, Group{"", "      32 ", "", 1, 32},
        Group{"", "      24 ", "", 1, 24}, Group{"", "      20 ", "", 1, 20},
        Group{"", "abc      ", "", 1, 0}}},
      {"by place too",
       Summarize(report, low),
       true,
       {Group{"", "     100 ", "high", 1, 100}, Group{"", "      28 ", "low", 3, 84},
        Group{"", "      16 ", "high", 2, 32}, Group{"", "      32 ", "high", 1, 32},
        Group{"", "      28 ", "high", 1, 28}, Group{"", "      24 ", "low", 1, 24},
        Group{"", "      20 ", "low", 1, 20}, Group{"", "abc      ", "high", 1, 0}}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.groups, groups(c.summary, c.bySize)) << c.what;

  // The first N groups, and a word on the rest.
  kestrin_test::ScratchDir dir("ReportGroups");
  // A top of 0 prints every group, and a smaller top changes the heading as well as the length.
  // The group without a readable size shows "?" for its bytes and its nine raw bytes in quotes.
  const struct {
    std::size_t top;
    std::string printed;
  } tops[] = {
      {2, "  the largest 2 of 8 groups (--top N shows more):\n"
          "          1 block           100 bytes  size 100, high\n"
          "          3 blocks           84 bytes  size 28, low\n"},
      {0, "  8 groups, the largest total first:\n"
          "          1 block           100 bytes  size 100, high\n"
          "          3 blocks           84 bytes  size 28, low\n"
          "          2 blocks           32 bytes  size 16, high\n"
          "          1 block            32 bytes  size 32, high\n"
          "          1 block            28 bytes  size 28, high\n"
          "          1 block            24 bytes  size 24, low\n"
          "          1 block            20 bytes  size 20, low\n"
          "          1 block             ? bytes  \"abc      \", high\n"},
  };
  for (const auto &t : tops) {
    const std::string file = dir.File("top" + std::to_string(t.top) + ".txt");
    {
      kestrin_test::RawHandle handle(file, GENERIC_WRITE, 0, CREATE_ALWAYS);
      ASSERT_TRUE(handle.Valid());
      BlockWriter out(handle.Get());
      // Nothing here calls Flush, so the text must have reached the file by the time the block
      // ends.
      kestrin_console::PrintGroups(out, Summarize(report, low).sizeGroups, t.top);
    }
    EXPECT_EQ(t.printed, kestrin_test::ReadBytes(file)) << t.top;
  }
}

// With a site for each line, the leaks of one site are one group: objects of
// one class, other blocks of one kind whatever their sizes; a line without a
// site keeps its size group. A leak line can be followed by its stack.
TEST(ReportPrinter, GroupsBySiteWhateverTheSizesAndFollowsEachLeakWithItsStack) {
  const std::vector<std::string> report = {
      "未释放的内存：",
      "00000010\t      12 Ｂ\t0000",
      "00000020\t      40 Ｂ\t0000",
      "00000030\t      20 Ｃ\tTOrder",
      "00000040\t      20 Ｃ\tTOrder",
      "00000050\t      16 Ｂ\t0000",
      "",
      "之前分配的内存：",
      "00000008",
  };
  const std::map<std::string, std::string> sites = {{"00000010", "allocated at A"},
                                                    {"00000020", "allocated at A"},
                                                    {"00000030", "allocated at A"},
                                                    {"00000040", "allocated at B"}};
  const kestrin_console::LeakSite site = [&sites](const std::string &line) {
    const auto found = sites.find(line.substr(0, 8));
    return found == sites.end() ? std::string() : found->second;
  };
  kestrin_test::ScratchDir dir("ReportSites");
  const std::string groupsFile = dir.File("groups.txt"), reportFile = dir.File("report.txt");
  {
    kestrin_test::RawHandle handle(groupsFile, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_TRUE(handle.Valid());
    BlockWriter out(handle.Get());
    kestrin_console::PrintGroups(out, Summarize(report, {}, site).groups, 0);
  }
  EXPECT_EQ(u8"  4 groups, the largest total first:\n"
            u8"          2 blocks           52 bytes  Ｂ sizes 12 to 40\n"
            u8"             allocated at A\n"
            u8"          1 block            20 bytes  Ｃ TOrder\n"
            u8"             allocated at A\n"
            u8"          1 block            20 bytes  Ｃ TOrder\n"
            u8"             allocated at B\n"
            u8"          1 block            16 bytes  Ｂ size 16\n",
            kestrin_test::ReadBytes(groupsFile));
  {
    kestrin_test::RawHandle handle(reportFile, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_TRUE(handle.Valid());
    BlockWriter out(handle.Get());
    kestrin_console::PrintReport(out, {report[0], report[1], report[5], report[6], report[7], report[8]},
                                 true, [](const std::string &line) {
                                   return std::vector<std::string>{"  at " + line.substr(0, 8)};
                                 });
  }
  EXPECT_EQ(u8"未释放的内存：\n00000010\t      12 Ｂ\t0000\n  at 00000010\n"
            u8"00000050\t      16 Ｂ\t0000\n  at 00000050\n\n之前分配的内存：\n00000008\n",
            kestrin_test::ReadBytes(reportFile));
}

// The whole text must be decimal digits with a value of at most 1000000. A sign, a trailing
// letter, a hexadecimal prefix and an empty text are refused, while "0" is accepted and asks
// PrintGroups for all groups.
TEST(ReportPrinter, TopTakesANumberOfGroups) {
  const struct {
    const char *text;
    bool ok;
    std::size_t top;
  } cases[] = {{"0", true, 0},        {"20", true, 20},       {"1000000", true, 1000000},
               {"1000001", false, 0}, {"10000000", false, 0}, {"", false, 0},
               {"-1", false, 0},      {"2x", false, 0},       {"0x10", false, 0}};
  for (const auto &c : cases) {
    // 77 is no case's expected value, so the second check shows that a refused text leaves the
    // caller's number as it was.
    std::size_t top = 77;
    EXPECT_EQ(c.ok, kestrin_console::ParseTopGroups(c.text, top)) << c.text;
    EXPECT_EQ(c.ok ? c.top : 77u, top) << c.text;
  }
}

} // namespace
