// The host programs beside the library, run as a user runs them: the console
// comparer's exit codes and UTF-8 report, and the demo's planted leaks.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/foundation/ScratchDir.h"
#include "support/host/ToolRun.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"
#include "tests/attach/UnixShell.h"

using kestrin_test::CrLfLines;
using kestrin_test::RunTool;
using kestrin_test::ScratchDir;
using kestrin_test::ToolRun;
using kestrin_test::WriteBytes;

namespace {

// How often Part stands in Text.
std::size_t Occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

std::string Quoted(const std::string &name) { return "\"" + name + "\""; }

// UTF-8 bytes of the texts the tools print (the sources are UTF-8 but narrow
// literals here are GBK, so the UTF-8 forms are spelled out).
const std::string kUtf8AllClear = "\xE5\x86\x85\xE5\xAD\x98\xE4\xBD\xBF\xE7\x94\xA8\xE6\xAD\xA3"
                                  "\xE5\xB8\xB8\xEF\xBC\x81"; // 内存使用正常！
const std::string kUtf8LeakHeader = "\xE6\x9C\xAA\xE9\x87\x8A\xE6\x94\xBE\xE7\x9A\x84\xE5\x86\x85"
                                    "\xE5\xAD\x98\xEF\xBC\x9A"; // 未释放的内存：
const std::string kUtf8FileWord = "\xE6\x96\x87\xE4\xBB\xB6";   // 文件
const std::string kUtf8Unreadable = "\xEF\xBC\xB8";             // Ｘ
#define kUtf8Arrow "\xE2\x86\x90" // ←, spliced into literals

TEST(KestrinCompareTool, ExitCodeSaysAgreeDifferOrError) {
  ScratchDir dir("KestrinCompare");
  const std::string same = dir.File("same.log"), other = dir.File("other.log");
  WriteBytes(same, CrLfLines({"00000010\t8"}));
  WriteBytes(other, CrLfLines({"00000010\t8", "00000020\t24"}));
  const struct {
    std::string arguments;
    DWORD exitCode;
    std::string out, err; // parts of what the run wrote to stdout and stderr
  } cases[] = {
      {Quoted(same) + " " + Quoted(same), 0, kUtf8AllClear, ""},
      // Without descriptions: the log's bytes alone, said once on stderr.
      {Quoted(other) + " " + Quoted(same), 1, kUtf8LeakHeader + "\n00000020\t24\n\n",
       "without descriptions"},
      {"--describe " + Quoted(other) + " " + Quoted(same), 1,
       kUtf8LeakHeader + "\n00000020\t24" + kUtf8Unreadable + "\n", "this process's memory"},
      {Quoted(dir.File("missing.log")) + " " + Quoted(same), 2, "",
       "error about LATER_LOG (first argument) \"" + dir.File("missing.log") +
           "\" (EWin32FileError):\n" + kUtf8FileWord},
      {Quoted(same) + " " + Quoted(dir.File("gone.log")), 2, "",
       "error about BASELINE_LOG (second argument)"},
      {"just-one-argument", 2, "", "BASELINE_LOG (the second log) is missing\nusage:"},
      {"", 2, "", "LATER_LOG and BASELINE_LOG are missing"},
      {"--verbose " + Quoted(same) + " " + Quoted(same), 2, "", "unknown option --verbose"},
      {Quoted(same) + " " + Quoted(same) + " --output", 2, "", "--output needs a FILE"},
      {"--top many " + Quoted(same) + " " + Quoted(same), 2, "", "--top needs a number"},
      {Quoted(same) + " " + Quoted(same) + " --top", 2, "", "--top needs a number"},
      // A log named like an option comes after "--" (relative to the
      // tool's folder, where it runs).
      {"-- -KestrinCompareDash.log " + Quoted(same), 1, "00000020\t24\n", ""},
      {"-KestrinCompareDash.log " + Quoted(same), 2, "", "unknown option -KestrinCompareDash.log"},
      {"--output " + Quoted(dir.File("no\\such\\folder.txt")) + " " + Quoted(same) + " " +
           Quoted(same),
       2, "", "cannot write --output"},
  };
  char exe[MAX_PATH + 1] = {};
  std::string dash(exe, GetModuleFileNameA(nullptr, exe, MAX_PATH));
  dash.replace(dash.find_last_of('\\') + 1, std::string::npos, "-KestrinCompareDash.log");
  WriteBytes(dash, CrLfLines({"00000010\t8", "00000020\t24"}));
  int runs = 0;
  for (const auto &c : cases) {
    // Each run writes a file of its own: the last one may still be held
    // while the system lets go of the ended process.
    const std::string output = dir.File("out" + std::to_string(++runs) + ".txt");
    const ToolRun run = RunTool("KestrinCompare.exe", c.arguments, output);
    EXPECT_EQ(c.exitCode, run.exitCode) << c.arguments << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.out.find(c.out)) << c.arguments << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.err.find(c.err)) << c.arguments << "\n" << run.output;
    if (c.exitCode == 1) {
      EXPECT_EQ(1u, Occurrences(run.err, "note:")) << c.arguments;
      EXPECT_NE(std::string::npos, run.out.find("Summary: 1 leaked block, 24 bytes")) << run.output;
    }
  }
  DeleteFileA(dash.c_str());
}

// The logs are paired before the library sees them; --whole has the library
// read them whole. Both print the same, descriptions included.
TEST(KestrinCompareTool, PairedAndWholeLogsPrintTheSameReport) {
  ScratchDir dir("KestrinComparePaired");
  std::vector<std::string> baseline, later;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, i % 7 == 0 ? "%08x" : "%08X", 0x1000u + 16u * (i % 2500));
    baseline.push_back(std::string(key) + "\t      16 ");
    if (i % 50 != 0)
      later.push_back(std::string(key) + "\t      16 ");
  }
  for (std::uint32_t i = 0; i < 40; ++i)
    later.insert(later.begin() + 70 * i,
                 kestrin_test::EntryLine(0xC0000000u + 32u * i, "      24 "));
  later.push_back("GGGGGGGG\tnot an address");
  baseline.push_back("HHHHHHHH\tnot an address");
  const std::string laterLog = dir.File("later.log"), baselineLog = dir.File("baseline.log");
  WriteBytes(laterLog, CrLfLines(later));
  WriteBytes(baselineLog, CrLfLines(baseline));
  const std::string logs = Quoted(laterLog) + " " + Quoted(baselineLog);
  for (const std::string options : {"", "--describe "}) {
    // Each run writes a file of its own: the last one may still be held
    // while the system lets go of the ended process.
    const std::string tag = options.empty() ? "plain" : "described";
    const ToolRun paired =
        RunTool("KestrinCompare.exe", options + logs, dir.File("paired-" + tag + ".txt"));
    const ToolRun whole = RunTool("KestrinCompare.exe", options + "--whole " + logs,
                                  dir.File("whole-" + tag + ".txt"));
    EXPECT_EQ(1u, paired.exitCode) << paired.output;
    EXPECT_EQ(whole.exitCode, paired.exitCode);
    EXPECT_EQ(whole.out, paired.out) << options;
    EXPECT_EQ(40u, Occurrences(paired.out, "\t      24 ")) << paired.output;
  }
}

TEST(KestrinCompareTool, HelpSaysUsageOrderFormatMarksAndExitCodes) {
  ScratchDir dir("KestrinCompareHelp");
  const ToolRun run = RunTool("KestrinCompare.exe", "--help", dir.File("help.txt"));
  EXPECT_EQ(0u, run.exitCode);
  for (const std::string &shows :
       {std::string("usage: KestrinCompare [--describe] [--summary] [--stacks] [--top N] "
                    "[--whole] [--output FILE] [--] LATER_LOG BASELINE_LOG"),
        std::string("table of stacks"), std::string("Kestrin-stack @1A3\\tCREATE"),
        std::string("--stacks"),
        std::string("later log"), std::string("baseline"), std::string("eight hexadecimal digits"),
        std::string("bare LF"), std::string("\xEF\xBC\xA3 object"),
        std::string("\xEF\xBC\xB3 counted string"), std::string("\xEF\xBD\x93 looks like"),
        std::string("\xEF\xBC\xA2 other bytes"), std::string("\xEF\xBC\xB8 the block"),
        std::string("--output FILE"), std::string("--summary"), std::string("--top N"),
        std::string("--whole"), std::string("Exit codes: 0")})
    EXPECT_NE(std::string::npos, run.out.find(shows)) << shows << "\n" << run.output;
  EXPECT_EQ("", run.err);
}

// The mistakes that make a report say nothing are named on stderr, with the
// argument they are about; the comparison still runs.
TEST(KestrinCompareTool, WarnsOfLogsThatCannotBeWhatTheUserMeant) {
  ScratchDir dir("KestrinCompareWarn");
  const std::string good = dir.File("good.log"), empty = dir.File("empty.log");
  const std::string words = dir.File("words.log"), lf = dir.File("lf.log");
  WriteBytes(good, CrLfLines({"00000010\t8"}));
  WriteBytes(empty, "");
  WriteBytes(words, CrLfLines({"no entry here", "0000010\tseven digits", "000000100\tnine"}));
  WriteBytes(lf, "00000010\t8\n00000020\t8\n");
  // The same after a run of zero bytes longer than a read, as a sparse log's hole.
  const std::string zeros(300 * 1024, '\0');
  const std::string holeWords = dir.File("hole-words.log"), holeLf = dir.File("hole-lf.log");
  WriteBytes(holeWords, zeros + CrLfLines({"no entry here", "0000010\tseven digits"}));
  WriteBytes(holeLf, zeros + "00000010\t8\n00000020\t8\n");
  const struct {
    std::string arguments, warning;
  } cases[] = {
      {Quoted(empty) + " " + Quoted(good), "LATER_LOG (first argument) \"" + empty + "\" is empty"},
      {Quoted(good) + " " + Quoted(empty),
       "BASELINE_LOG (second argument) \"" + empty + "\" is empty"},
      {Quoted(words) + " " + Quoted(good), "\"" + words + "\" has no entry line"},
      {Quoted(good) + " " + Quoted(lf), "\"" + lf + "\" ends its lines with a bare LF"},
      {Quoted(holeWords) + " " + Quoted(good), "\"" + holeWords + "\" has no entry line"},
      {Quoted(good) + " " + Quoted(holeLf), "\"" + holeLf + "\" ends its lines with a bare LF"},
      {Quoted(good) + " " + Quoted(good), "both arguments name the same file"},
      // the same file under another spelling of its name
      {Quoted(good) + " " + Quoted(dir.Path() + "\\.\\GOOD.LOG"),
       "both arguments name the same file"},
  };
  int runs = 0;
  for (const auto &c : cases) {
    const ToolRun run =
        RunTool("KestrinCompare.exe", c.arguments, dir.File("out" + std::to_string(++runs)));
    EXPECT_NE(2u, run.exitCode) << c.arguments << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.err.find("warning: ")) << c.arguments << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.err.find(c.warning)) << c.arguments << "\n" << run.output;
  }
  // A sound pair draws no warning, nor does a log whose entry line comes after
  // a hole, its key across the end of the first read (256 KiB).
  WriteBytes(dir.File("other.log"), CrLfLines({"00000010\t8"}));
  WriteBytes(dir.File("hole.log"),
             std::string(256 * 1024 - 5, '\0') + "\r\n" + CrLfLines({"00000010\t8"}));
  for (const char *other : {"other.log", "hole.log"}) {
    const ToolRun sound = RunTool("KestrinCompare.exe", Quoted(good) + " " + Quoted(dir.File(other)),
                                  dir.File(std::string("sound-") + other));
    EXPECT_EQ(0u, sound.exitCode) << other << "\n" << sound.output;
    EXPECT_EQ("", sound.err) << other;
  }
}

// A log line brings control bytes into the report (an LF without CR does not
// end a log line): the comparer prints each as '.', one line per report line.
TEST(KestrinCompareTool, ControlBytesOfALogLinePrintAsFullStops) {
  ScratchDir dir("KestrinCompareControls");
  const std::string laterLog = dir.File("later.log"), baselineLog = dir.File("baseline.log");
  WriteBytes(laterLog, CrLfLines({"00000010\t8", "00000020\t\x01"
                                                 "2\n4\x1F\x02"}));
  WriteBytes(baselineLog, CrLfLines({"00000010\t8"}));
  const ToolRun run = RunTool("KestrinCompare.exe", Quoted(laterLog) + " " + Quoted(baselineLog),
                              dir.File("out.txt"));
  EXPECT_EQ(1u, run.exitCode) << run.err;
  EXPECT_EQ(0u, run.out.find(kUtf8LeakHeader + "\n00000020\t.2.4..\n\nSummary: 1 leaked block"))
      << run.out;
}

// A long report arrives whole, in the file --output names, and the summary
// counts it; standard output stays empty.
TEST(KestrinCompareTool, WritesALongReportAndItsSummaryToTheOutputFile) {
  ScratchDir dir("KestrinCompareLong");
  std::vector<std::string> later, baseline;
  for (std::uint32_t i = 0; i < 20000; ++i)
    later.push_back(kestrin_test::EntryLine(0x10000 + 16 * i, "      16 "));
  for (std::uint32_t i = 0; i < 3; ++i)
    baseline.push_back(kestrin_test::EntryLine(0x7FFF0000 + 16 * i, "      16 "));
  const std::string laterLog = dir.File("later.log"), baselineLog = dir.File("baseline.log");
  WriteBytes(laterLog, CrLfLines(later));
  WriteBytes(baselineLog, CrLfLines(baseline));
  const std::string report = dir.File("report.txt");
  const ToolRun run =
      RunTool("KestrinCompare.exe",
              "--output " + Quoted(report) + " " + Quoted(laterLog) + " " + Quoted(baselineLog),
              dir.File("out.txt"));
  EXPECT_EQ(1u, run.exitCode) << run.err;
  EXPECT_EQ("", run.out);
  const std::string text = kestrin_test::ReadBytes(report);
  EXPECT_EQ(20000u, Occurrences(text, "      16 \n"));
  EXPECT_NE(std::string::npos, text.find("0005E1F0\t      16 \n")) << "the last leak line";
  EXPECT_NE(std::string::npos, text.find("7FFF0020\n\nSummary: 20000 leaked blocks, 320000 bytes; "
                                         "3 addresses left over from the baseline.\n"));
}

// 100,000 equal blocks are one group; --summary prints the summary alone,
// --top N its N largest groups.
TEST(KestrinCompareTool, GroupsTheLeaksInItsSummary) {
  ScratchDir dir("KestrinCompareGroups");
  std::vector<std::string> later;
  for (std::uint32_t i = 0; i < 100000; ++i)
    later.push_back(kestrin_test::EntryLine(0x10000 + 32 * i, "      28 "));
  later.push_back(kestrin_test::EntryLine(0x7FFF0000, "    4096 "));
  later.push_back(kestrin_test::EntryLine(0x7FFF2000, "      64 "));
  const std::string laterLog = dir.File("later.log"), baselineLog = dir.File("baseline.log");
  WriteBytes(laterLog, CrLfLines(later));
  WriteBytes(baselineLog, CrLfLines({}));
  const std::string summary =
      "Summary: 100002 leaked blocks, 2804160 bytes; 0 addresses left over from the baseline.\n";
  const struct {
    std::string options, out;
  } cases[] = {
      {"--summary", summary + "  3 groups, the largest total first:\n"
                              "     100000 blocks      2800000 bytes  size 28\n"
                              "          1 block          4096 bytes  size 4096\n"
                              "          1 block            64 bytes  size 64\n"},
      {"--summary --top 1", summary + "  the largest 1 of 3 groups (--top N shows more):\n"
                                      "     100000 blocks      2800000 bytes  size 28\n"},
  };
  int runs = 0;
  for (const auto &c : cases) {
    const ToolRun run = RunTool("KestrinCompare.exe",
                                c.options + " " + Quoted(laterLog) + " " + Quoted(baselineLog),
                                dir.File("out" + std::to_string(++runs) + ".txt"));
    EXPECT_EQ(1u, run.exitCode) << run.err;
    EXPECT_EQ(c.out, run.out) << c.options;
  }
}

// A later log with a table of stacks, as the Pascal kit writes one: the
// leaks grouped by allocation site, each leak line followed by its stack
// with --stacks; paired and whole the same; what the table lacks or holds
// wrongly is said, and a log without a table is grouped as before.
TEST(KestrinCompareTool, GroupsTheLeaksBySiteFromTheLaterLogsTable) {
  ScratchDir dir("KestrinCompareSites");
  const std::vector<std::string> blocks = {
      "00001000\t      16 @11", // in the baseline too
      "00002000\t      24 @11", "00003000\t      40 @11", "00004000\t     100 @22",
      "00005000\t       8 ",    "00006000\t       8 @33", "00007000\t      16 @22"};
  const std::vector<std::string> table = {
      "Kestrin-stack @11\tMAKE (a.pas:3)\tmain (a.pas:9)",
      "Kestrin-stack @22\tOTHER (b.pas:5)\t...", "Kestrin-stack @22\tTWICE (b.pas:6)",
      "Kestrin-stack @44\tbad\t\tframe"};
  std::vector<std::string> later = blocks;
  later.insert(later.end(), table.begin(), table.end());
  std::vector<std::string> plainLater;
  for (const std::string &line : blocks)
    plainLater.push_back(line.substr(0, 18));
  const std::string laterLog = dir.File("later.log"), baselineLog = dir.File("baseline.log");
  const std::string idsOnly = dir.File("ids-only.log"), plain = dir.File("plain.log");
  const std::string tabledBaseline = dir.File("tabled-baseline.log");
  WriteBytes(laterLog, CrLfLines(later));
  WriteBytes(idsOnly, CrLfLines(blocks));
  WriteBytes(plain, CrLfLines(plainLater));
  WriteBytes(baselineLog, CrLfLines({"00001000\t      16 @11"}));
  WriteBytes(tabledBaseline, CrLfLines({"00001000\t      16 @11", table[0]}));
  const std::string report = "00002000\t      24 \n00003000\t      40 \n00004000\t     100 \n"
                             "00005000\t       8 \n00006000\t       8 \n00007000\t      16 \n";
  const std::string summary =
      "Summary: 6 leaked blocks, 196 bytes; 0 addresses left over from the baseline.\n";
  const std::string bySite = summary + "  4 groups, the largest total first:\n"
                                       "          2 blocks          116 bytes  sizes 16 to 100\n"
                                       "             allocated at OTHER (b.pas:5) " kUtf8Arrow " ...\n"
                                       "          2 blocks           64 bytes  sizes 24 to 40\n"
                                       "             allocated at MAKE (a.pas:3) " kUtf8Arrow " main (a.pas:9)\n"
                                       "          1 block             8 bytes  size 8\n"
                                       "             no recorded stack (its log line names none)\n"
                                       "          1 block             8 bytes  size 8\n"
                                       "             stack @33, which the log's table of stacks lacks\n";
  const std::string bySize = summary + "  5 groups, the largest total first:\n"
                                           "          1 block           100 bytes  size 100\n"
                                           "          1 block            40 bytes  size 40\n"
                                           "          1 block            24 bytes  size 24\n"
                                           "          2 blocks           16 bytes  size 8\n"
                                           "          1 block            16 bytes  size 16\n";
  const std::string ignored = "2 lines of its table of stacks are malformed or repeat an id";
  const struct {
    std::string options, later, baseline, out, err;
  } cases[] = {
      {"--summary", laterLog, baselineLog, bySite, ignored},
      {"--summary --whole", laterLog, baselineLog, bySite, ignored},
      {"", laterLog, baselineLog, "\n" + report + "\n" + bySite, ignored},
      {"--summary --top 1", laterLog, baselineLog,
       summary + "  the largest 1 of 4 groups (--top N shows more):\n"
                 "          2 blocks          116 bytes  sizes 16 to 100\n"
                 "             allocated at OTHER (b.pas:5) " kUtf8Arrow " ...\n",
       ignored},
      {"--stacks --top 1", laterLog, baselineLog,
       "00002000\t      24 \n        MAKE (a.pas:3)\n        main (a.pas:9)\n"
       "00003000\t      40 \n        MAKE (a.pas:3)\n        main (a.pas:9)\n"
       "00004000\t     100 \n        OTHER (b.pas:5)\n        ...\n"
       "00005000\t       8 \n        no recorded stack (its log line names none)\n"
       "00006000\t       8 \n        stack @33, which the log's table of stacks lacks\n"
       "00007000\t      16 \n        OTHER (b.pas:5)\n        ...\n\n",
       ignored},
      // ids without their table: by size, as before, and said
      {"--summary", idsOnly, baselineLog, bySize, "name stacks, but the log has no table"},
      {"--stacks --summary", plain, baselineLog, bySize,
       "--stacks: LATER_LOG (first argument) \"" + plain + "\" has no table of stacks"},
      // the baseline's table is not read
      {"--summary", idsOnly, tabledBaseline, bySize, "no table"},
  };
  int runs = 0;
  for (const auto &c : cases) {
    const ToolRun run = RunTool("KestrinCompare.exe",
                                c.options + " " + Quoted(c.later) + " " + Quoted(c.baseline),
                                dir.File("out" + std::to_string(++runs) + ".txt"));
    EXPECT_EQ(1u, run.exitCode) << c.options << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.out.find(c.out)) << c.options << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.err.find(c.err)) << c.options << "\n" << run.output;
  }
  // The report's own lines are the same with the table, without it, and
  // without the ids.
  std::string reports[3];
  int i = 0;
  for (const std::string &log : {laterLog, idsOnly, plain}) {
    const ToolRun run = RunTool("KestrinCompare.exe", "--whole " + Quoted(log) + " " + Quoted(baselineLog),
                                dir.File("whole" + std::to_string(i) + ".txt"));
    reports[i++] = run.out.substr(0, run.out.find("Summary: "));
  }
  EXPECT_NE(std::string::npos, reports[0].find(report)) << reports[0];
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_EQ(reports[0], reports[2]);
}

// The names of the files (or, with Folders, the folders) in Folder whose
// names begin with Prefix.
std::set<std::string> NamesIn(const std::string &folder, const std::string &prefix = "",
                              bool folders = false) {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + "\\" + prefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return names;
  do
    if (((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folders &&
        std::string(found.cFileName) != "." && std::string(found.cFileName) != "..")
      names.insert(found.cFileName);
  while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// No run may leave the part of its report beside the output.
void ExpectNoPart(const std::string &folder, const std::string &what) {
  for (const std::string &name : NamesIn(folder))
    EXPECT_EQ(std::string::npos, name.find(".part")) << what << ": " << name << " stayed";
}

// An --output that is one of the logs, under any spelling of its name, is
// refused before anything is written: the log keeps every byte.
TEST(KestrinCompareTool, AnOutputThatIsALogIsRefused) {
  ScratchDir dir("KestrinCompareOutputLog");
  const std::string later = dir.File("later.log"), baseline = dir.File("baseline.log");
  const std::string laterBytes = CrLfLines({"00000010\t8", "00000020\t24"});
  const std::string baselineBytes = CrLfLines({"00000010\t8"});
  WriteBytes(later, laterBytes);
  WriteBytes(baseline, baselineBytes);
  const std::string link = dir.File("linked.txt");
  const bool linked = CreateHardLinkA(link.c_str(), baseline.c_str(), nullptr) != FALSE;
  const struct {
    const char *what;
    std::string output, log;
  } cases[] = {
      {"the later log by its name", later, "LATER_LOG (first argument)"},
      {"the baseline under another spelling", dir.Path() + "\\.\\BASELINE.LOG",
       "BASELINE_LOG (second argument)"},
      {"a hard link to the baseline", link, "BASELINE_LOG (second argument)"},
  };
  int runs = 0;
  for (const auto &c : cases) {
    if (c.output == link && !linked)
      continue; // a file system without hard links
    const ToolRun run =
        RunTool("KestrinCompare.exe",
                "--output " + Quoted(c.output) + " " + Quoted(later) + " " + Quoted(baseline),
                dir.File("run" + std::to_string(++runs) + ".txt"));
    EXPECT_EQ(2u, run.exitCode) << c.what << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.err.find("is the same file as " + c.log))
        << c.what << "\n"
        << run.output;
    EXPECT_EQ(laterBytes, kestrin_test::ReadBytes(later)) << c.what;
    EXPECT_EQ(baselineBytes, kestrin_test::ReadBytes(baseline)) << c.what;
    ExpectNoPart(dir.Path(), c.what);
  }
}

// The report takes FILE's place only when the run succeeded: a failed run
// leaves an earlier report as it was, and no run leaves its part.
TEST(KestrinCompareTool, TheOutputIsReplacedOnlyBySuccess) {
  ScratchDir dir("KestrinCompareOutputKept");
  const std::string later = dir.File("later.log"), baseline = dir.File("baseline.log");
  WriteBytes(later, CrLfLines({"00000010\t8", "00000020\t24"}));
  WriteBytes(baseline, CrLfLines({"00000010\t8"}));
  const std::string report = dir.File("report.txt");
  WriteBytes(report, "the earlier report\n");
  const struct {
    const char *what;
    std::string logs;
    DWORD exitCode;
    std::string report; // what the file holds after the run (a part of it)
  } cases[] = {
      {"a log that is missing", Quoted(later) + " " + Quoted(dir.File("gone.log")), 2,
       "the earlier report\n"},
      {"a log that is a folder", Quoted(later) + " " + Quoted(dir.Path()), 2,
       "the earlier report\n"},
      {"a sound run", Quoted(later) + " " + Quoted(baseline), 1,
       "00000020\t24\n\nSummary: 1 leaked block, 24 bytes"},
  };
  int runs = 0;
  for (const auto &c : cases) {
    const ToolRun run = RunTool("KestrinCompare.exe", "--output " + Quoted(report) + " " + c.logs,
                                dir.File("run" + std::to_string(++runs) + ".txt"));
    EXPECT_EQ(c.exitCode, run.exitCode) << c.what << "\n" << run.output;
    EXPECT_NE(std::string::npos, kestrin_test::ReadBytes(report).find(c.report)) << c.what;
    ExpectNoPart(dir.Path(), c.what);
  }
  const ToolRun folder = RunTool("KestrinCompare.exe",
                                 "--output " + Quoted(dir.Path()) + " " + Quoted(later) + " " +
                                     Quoted(baseline),
                                 dir.File("folder.txt"));
  EXPECT_EQ(2u, folder.exitCode);
  EXPECT_NE(std::string::npos, folder.err.find("\": it is a folder")) << folder.output;
}

// A tool started with its standard error in a file, not waited for.
class RunningTool {
public:
  RunningTool(const std::string &program, const std::string &arguments, const std::string &errors)
      : errors_(errors) {
    char exe[MAX_PATH + 1] = {};
    std::string folder(exe, GetModuleFileNameA(nullptr, exe, MAX_PATH));
    folder.erase(folder.find_last_of('\\') + 1);
    std::string command = "\"" + folder + program + "\" " + arguments;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const HANDLE err = CreateFileA(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = err;
    PROCESS_INFORMATION info = {};
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(),
                       &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
    CloseHandle(err);
  }
  ~RunningTool() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 99); // a run the test gave up on lets its files go
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
  }
  RunningTool(const RunningTool &) = delete;
  RunningTool &operator=(const RunningTool &) = delete;

  bool Started() const { return process_ != nullptr; }
  DWORD Id() const { return GetProcessId(process_); }
  // The exit code once it has ended (within a minute), and its stderr.
  DWORD Finish(std::string &err) {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process_, 60000) == WAIT_OBJECT_0)
      GetExitCodeProcess(process_, &code);
    err = kestrin_test::ReadBytes(errors_);
    return code;
  }

private:
  std::string errors_;
  HANDLE process_ = nullptr;
};

std::string InterruptMarker() {
  return "interrupt-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount());
}

// Ctrl+C in the middle of a comparison: exit code 2, said on stderr; the
// library stops at its next report line, and nothing of the run stays: no
// residual log, no index, no run folder, no part of the report.
TEST(KestrinCompareTool, AnInterruptedComparisonExitsWithTwoAndLeavesNothing) {
  ScratchDir dir("KestrinCompareInterrupt");
  ScratchDir temp("KestrinCompareInterruptTemp");
  const std::string marker = InterruptMarker();
  std::vector<std::string> lines;
  for (std::uint32_t i = 0; i < 300000; ++i)
    lines.push_back(kestrin_test::EntryLine(0x10000 + 16 * i, "      16 "));
  const std::string later = dir.File(marker + ".log"), baseline = dir.File("baseline.log");
  WriteBytes(later, CrLfLines(lines)); // every line a leak: the library reports one by one
  WriteBytes(baseline, CrLfLines({"00000010\t8"}));
  const kestrin_test::TempFolderScope temporary(temp.Path());
  RunningTool run("KestrinCompare.exe",
                  "--output " + Quoted(dir.File("report.txt")) + " " + Quoted(later) + " " +
                      Quoted(baseline),
                  dir.File("err.txt"));
  ASSERT_TRUE(run.Started());
  // Under way: the library's index is in the run's folder.
  bool comparing = false;
  for (DWORD start = GetTickCount(); !comparing && GetTickCount() - start < 60000; Sleep(20))
    for (const std::string &folder : NamesIn(temp.Path(), "KestrinRun-", true))
      for (const std::string &file : NamesIn(temp.Path() + "\\" + folder))
        comparing = comparing || file.find(".TMP") != std::string::npos; // residuals: .tmp
  EXPECT_TRUE(comparing) << "the library never began";
  EXPECT_TRUE(kestrin_test_unix::Interrupt("KestrinCompare.exe", marker));
  std::string err;
  EXPECT_EQ(2u, run.Finish(err));
  EXPECT_EQ("KestrinCompare: interrupted\n", err);
  EXPECT_EQ(std::set<std::string>{}, NamesIn(temp.Path()));
  EXPECT_EQ(std::set<std::string>{}, NamesIn(temp.Path(), "", true));
  EXPECT_EQ((std::set<std::string>{marker + ".log", "baseline.log", "err.txt"}),
            NamesIn(dir.Path()));
}

// A visible top-level window of a process, looked for with EnumWindows.
struct WindowSearch {
  DWORD process;
  bool found;
};

BOOL CALLBACK FindVisibleWindow(HWND window, LPARAM context) {
  auto &search = *reinterpret_cast<WindowSearch *>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  search.found = search.found || (owner == search.process && IsWindowVisible(window));
  return TRUE;
}

// The demo waits for its window to be closed: Ctrl+C there ends it with 2.
TEST(KestrinDemoTool, AnInterruptEndsItWithTwo) {
  if (GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0)
    GTEST_SKIP() << "no X display";
  ScratchDir dir("KestrinDemoInterrupt");
  const std::string marker = InterruptMarker();
  RunningTool run("KestrinDemo.exe", "--window " + marker, dir.File("err.txt"));
  ASSERT_TRUE(run.Started());
  // The result window is up: the demo waits for it to be closed.
  WindowSearch search = {run.Id(), false};
  for (DWORD start = GetTickCount(); !search.found && GetTickCount() - start < 60000; Sleep(50))
    EnumWindows(&FindVisibleWindow, reinterpret_cast<LPARAM>(&search));
  EXPECT_TRUE(search.found) << "no window of the demo";
  std::string err;
  EXPECT_TRUE(kestrin_test_unix::Interrupt("KestrinDemo.exe", marker));
  EXPECT_EQ(2u, run.Finish(err));
  EXPECT_NE(std::string::npos, err.find("KestrinDemo: interrupted\n")) << err;
}

// A run killed (not interrupted) leaves its folder; the next run of a tool
// removes the folders of ended runs, and in them only the files of the
// shapes a run makes. A live run's folder stays.
TEST(KestrinCompareTool, TheNextRunRemovesTheFoldersOfKilledRuns) {
  ScratchDir dir("KestrinCompareSweep");
  ScratchDir temp("KestrinCompareSweepTemp");
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  char own[64];
  std::snprintf(own, sizeof own, "KestrinRun-%lu-%08lX%08lX", GetCurrentProcessId(),
                created.dwHighDateTime, created.dwLowDateTime);
  std::string reused = own;
  reused.back() = reused.back() == 'F' ? 'E' : 'F';
  const struct {
    const char *what;
    std::string folder;
    std::vector<std::string> files;
    std::set<std::string> stay; // the files left; the folder goes with the last
  } cases[] = {
      {"an ended run",
       "KestrinRun-999996-01DC000000000000",
       {"KPL1A2B.tmp", "KPB1A2C.tmp", "01031405_01750.TMP", "01031405_01750_3.TMP",
        "KestrinDemo_later.log"},
       {}},
      {"an ended run with a file of the user's",
       "KestrinRun-999996-01DC000000000001",
       {"KPL1.tmp", "notes.txt"},
       {"notes.txt"}},
      {"a live run (this process)", own, {"KPL1.tmp"}, {"KPL1.tmp"}},
      {"a process with this id that started at another time", reused, {"KPL1.tmp"}, {}},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(CreateDirectoryA((temp.Path() + "\\" + c.folder).c_str(), nullptr)) << c.what;
    for (const std::string &file : c.files)
      WriteBytes(temp.Path() + "\\" + c.folder + "\\" + file, "x");
  }
  const std::string log = dir.File("same.log");
  WriteBytes(log, CrLfLines({"00000010\t8"}));
  {
    const kestrin_test::TempFolderScope temporary(temp.Path());
    const ToolRun run =
        RunTool("KestrinCompare.exe", Quoted(log) + " " + Quoted(log), dir.File("out.txt"));
    EXPECT_EQ(0u, run.exitCode) << run.output;
  }
  for (const auto &c : cases) {
    const std::string folder = temp.Path() + "\\" + c.folder;
    EXPECT_EQ(c.stay, NamesIn(folder)) << c.what;
    EXPECT_EQ(!c.stay.empty(), GetFileAttributesA(folder.c_str()) != INVALID_FILE_ATTRIBUTES)
        << c.what;
  }
  // The tool's own folder went with its run.
  EXPECT_EQ(2u, NamesIn(temp.Path(), "KestrinRun-", true).size());
}

TEST(KestrinDemoTool, ReportsThePlantedLeaks) {
  ScratchDir dir("KestrinDemo");
  const ToolRun run = RunTool("KestrinDemo.exe", "", dir.File("out.txt"));
  EXPECT_EQ(0u, run.exitCode) << run.output;
  // Each planted leak named where it was allocated.
  for (const char *shows :
       {"TOrder", "TConnection", "by class: TOrder 2 TConnection 1", "Leaks found, as planted.",
        "2 blocks, 40 bytes, allocated at NewObject (KestrinDemo.cpp:", u8"← PlaceOrder (KestrinDemo.cpp:",
        "1 block, 32 bytes, allocated at NewBuffer (KestrinDemo.cpp:",
        u8"← ScratchBuffer (KestrinDemo.cpp:",
        "1 block, 21 bytes, allocated at NewString (KestrinDemo.cpp:",
        "1 block, 12 bytes, allocated at NewObject (KestrinDemo.cpp:",
        u8"← OpenConnection (KestrinDemo.cpp:"})
    EXPECT_NE(std::string::npos, run.output.find(shows)) << shows << "\n" << run.output;
}

} // namespace
