// KestrinCompare: compares two allocation logs through Kestrin.dll and
// prints the report as UTF-8, then a summary (KestrinCompare --help).
//   KestrinCompare [--describe] [--summary] [--stacks] [--top N] [--whole]
//                  [--output FILE] LATER_LOG BASELINE_LOG
// The lines whose outcome is plain are paired in memory first
// (kestrin_pair.h); the library compares what is left, or with --whole the
// whole logs: the report is the same. The logs come from another program:
// the blocks at their addresses are not in this process, so leak lines are
// printed without the library's descriptions unless --describe asks for
// them. Before the comparison each
// log is looked at once, for the mistakes that make a report say nothing.
// A later log with a table of stacks (LogStacks.h) has its leaks grouped by
// allocation site; it is read once more for that after the comparison.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/Handles.h"
#include "kestrin_bytesearch.h"
#include "kestrin_call.h"
#include "kestrin_pair.h"
#include "tools/console/ConsoleHost.h"
#include "tools/console/ConsoleInterrupt.h"
#include "tools/console/ConsoleOutput.h"
#include "tools/console/LogStacks.h"
#include "tools/console/ReplacedFile.h"
#include "tools/console/ReportPrinter.h"
#include "tools/console/RunFolder.h"

using namespace kestrin_console;

namespace {

const char kUsage[] = "usage: KestrinCompare [--describe] [--summary] [--stacks] [--top N] "
                      "[--whole] [--output FILE] [--] LATER_LOG BASELINE_LOG";

const char kHelp[] =
    "\n"
    "Compares two allocation logs through Kestrin.dll and prints the leak report\n"
    "(UTF-8), then a summary. The later log, taken when you check, comes first; the\n"
    "baseline, taken at the reference moment, second. The summary groups the leaks\n"
    "by size (the nine bytes; with --describe by kind and class, or by kind and\n"
    "size), with each group's count and total bytes, the largest total first.\n"
    "When LATER_LOG has a table of stacks, as the Pascal kit writes one\n"
    "(KestrinWriteMemLog), the groups are by allocation site as well: the blocks\n"
    "of one site are one group whatever their sizes, and the site follows the\n"
    "group's line (\"allocated at F (f.pas:12) \xE2\x86\x90 G (g.pas:3) ...\"); blocks whose\n"
    "line names no stack are a group of their own.\n"
    "\n"
    "Log format, one line per live heap block of the program under test:\n"
    "  the block's address as eight hexadecimal digits, a tab, then nine bytes that\n"
    "  the report copies (the size: printf(\"%08X\\t%8u \\r\\n\", address, size));\n"
    "  lines end with CR LF or CR (a bare LF does not); other lines are skipped.\n"
    "  A line may go on with \" @\" and its stack's id in hex after the nine bytes\n"
    "  (\"0183A5C0\\t      24 @1A3\"); the table of stacks then follows the block\n"
    "  lines, one line per id, its frames after a tab each, innermost first:\n"
    "  \"Kestrin-stack @1A3\\tCREATE (fpjson.pp:3517)\\tGETJSON (fpjson.pp:3760)\".\n"
    "  Only LATER_LOG's table is read; a malformed table line is ignored (and\n"
    "  counted on stderr), the first line of an id stands.\n"
    "\n"
    "Marks of a description (--describe):\n"
    "  \xEF\xBC\xA3 object (its class name)   \xEF\xBC\xB3 counted string (its text)\n"
    "  \xEF\xBD\x93 looks like a string record but is not (16 bytes in hex)\n"
    "  \xEF\xBC\xA2 other bytes (16 in hex; 4 when only those can be read)\n"
    "  \xEF\xBC\xB8 the block cannot be read\n"
    "\n"
    "Options:\n"
    "  --describe     describe each leaked block by what lies at its address in\n"
    "                 this process; the logs' own program is another process, so\n"
    "                 by default leak lines show the log's 18 bytes only\n"
    "  --summary      print the summary only, without the report's lines\n"
    "  --stacks       follow each leak line by its allocation stack, a frame a\n"
    "                 line (LATER_LOG's table of stacks)\n"
    "  --top N        show the N largest groups (default 20; 0: all)\n"
    "  --whole        the library reads the whole logs; by default the lines that\n"
    "                 match plainly are paired here first and the library reads\n"
    "                 the rest (the same report, in a fraction of the time)\n"
    "  --output FILE  write the report and the summary to FILE, in place of what\n"
    "                 it held, once the run has succeeded (never a log's name)\n"
    "  --help         this text\n"
    "  --             what follows are the logs (a name that begins with -)\n"
    "\n"
    "Exit codes: 0 the logs agree, 1 they differ, 2 an error (on stderr, naming the\n"
    "argument it is about) or an interrupt (Ctrl+C).\n";

// A text for stderr at once, as UTF-8 (the tool's own texts are ASCII).
void Say(const std::string &text) {
  BlockWriter err(GetStdHandle(STD_ERROR_HANDLE));
  err.Write("KestrinCompare: " + text + "\n");
}

std::string SystemText(DWORD error) {
  char *text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string result = "error " + std::to_string(error);
  if (length != 0) {
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.pop_back();
    result += ": " + GbkToUtf8(message);
  }
  LocalFree(text);
  return result;
}

// One log argument as the user gave it.
struct LogArgument {
  const char *role; // "LATER_LOG (first argument)", ...
  std::string name;
};

std::string Named(const LogArgument &log) {
  return std::string(log.role) + " \"" + GbkToUtf8(log.name) + "\"";
}

// What one look at a log tells: read as the library reads it (lines end at
// a CR, a CR LF counts once, an LF alone is part of the line; an entry line
// has its first tab at byte 9). Stops once an entry line and the first line
// end are seen.
struct LogLook {
  bool opened = false;
  BY_HANDLE_FILE_INFORMATION identity = {};
  bool empty = false;
  bool entryLine = false;
  bool bareLf = false; // the first line end is an LF alone
};

LogLook Look(const std::string &name) {
  LogLook look;
  const kestrin::TKernelHandle file(CreateFileA(
      name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.Empty() || !GetFileInformationByHandle(file.Get(), &look.identity))
    return look;
  look.opened = true;
  look.empty = look.identity.nFileSizeHigh == 0 && look.identity.nFileSizeLow == 0;
  std::vector<char> chunk(256 * 1024);
  long long column = 0, firstTab = -1;
  bool afterCr = false, lineEndSeen = false;
  DWORD got = 0;
  while (!(look.entryLine && lineEndSeen) &&
         ReadFile(file.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) &&
         got != 0) {
    const BYTE *bytes = reinterpret_cast<const BYTE *>(chunk.data());
    for (DWORD i = 0; i < got; ++i) {
      if (column > 8) {
        // The line's kind is settled: only its CR matters now (and, before
        // the first line end, an LF), so a long line, such as a sparse log's
        // run of zeros, is passed at the search's speed.
        DWORD next = KestrinFindByte(bytes, i, got, '\r');
        if (!lineEndSeen)
          next = KestrinFindByte(bytes, i, next, '\n');
        column += next - i;
        i = next;
        if (i == got)
          break;
      }
      const char c = chunk[i];
      if (c == '\r') {
        look.entryLine = look.entryLine || firstTab == 8;
        lineEndSeen = true;
        column = 0;
        firstTab = -1;
        afterCr = true;
        continue;
      }
      if (c == '\n' && afterCr) {
        afterCr = false;
        continue;
      }
      afterCr = false;
      if (c == '\n' && !lineEndSeen) {
        look.bareLf = true;
        lineEndSeen = true;
      }
      if (c == '\t' && firstTab < 0)
        firstTab = column;
      ++column;
    }
  }
  look.entryLine = look.entryLine || firstTab == 8;
  return look;
}

void WarnAbout(const LogArgument &log, const LogLook &look) {
  if (!look.opened)
    return; // the library says why
  if (look.empty)
    Say("warning: " + Named(log) + " is empty");
  else if (!look.entryLine)
    Say("warning: " + Named(log) +
        " has no entry line (eight hexadecimal digits and a tab at the start of a line)");
  if (look.bareLf)
    Say("warning: " + Named(log) +
        " ends its lines with a bare LF, which does not end a line: it reads as one line");
}

bool SameFile(const LogLook &a, const LogLook &b) {
  return a.opened && b.opened &&
         a.identity.dwVolumeSerialNumber == b.identity.dwVolumeSerialNumber &&
         a.identity.nFileIndexHigh == b.identity.nFileIndexHigh &&
         a.identity.nFileIndexLow == b.identity.nFileIndexLow;
}

// The argument an error of the library is about: the log whose name its text
// holds (the longer name when one name holds the other).
const LogArgument *ErrorAbout(const KestrinError &error, const LogArgument &later,
                              const LogArgument &baseline) {
  const std::string text(error.Message);
  const bool inLater = !later.name.empty() && text.find(later.name) != std::string::npos;
  const bool inBaseline = !baseline.name.empty() && text.find(baseline.name) != std::string::npos;
  if (inLater && inBaseline)
    return later.name.size() >= baseline.name.size() ? &later : &baseline;
  return inLater ? &later : inBaseline ? &baseline : nullptr;
}

// What the command line asks for.
struct CompareOptions {
  bool help = false;
  bool describe = false;
  bool summaryOnly = false;
  bool stacks = false;
  bool whole = false;
  std::size_t top = kDefaultTopGroups;
  const char *outputName = nullptr;
  std::vector<std::string> logs;
};

// Reads the command line into Options; false after saying on stderr what is
// wrong with it.
bool ParseOptions(int argc, char **argv, CompareOptions &options) {
  bool optionsEnd = false; // after "--": a log named "-x" comes after it
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (optionsEnd || argument.size() < 2 || argument[0] != '-') {
      options.logs.push_back(argument);
    } else if (argument == "--") {
      optionsEnd = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
      return true;
    } else if (argument == "--describe") {
      options.describe = true;
    } else if (argument == "--summary") {
      options.summaryOnly = true;
    } else if (argument == "--stacks") {
      options.stacks = true;
    } else if (argument == "--whole") {
      options.whole = true;
    } else if (argument == "--top" && i + 1 < argc && ParseTopGroups(argv[i + 1], options.top)) {
      ++i;
    } else if (argument == "--top") {
      Say("--top needs a number of groups after it (0 to 1000000; 0: all)\n" + std::string(kUsage));
      return false;
    } else if (argument == "--output" && i + 1 < argc) {
      options.outputName = argv[++i];
    } else if (argument == "--output") {
      Say("--output needs a FILE after it\n" + std::string(kUsage));
      return false;
    } else {
      Say("unknown option " + argument + " (see --help)\n" + kUsage);
      return false;
    }
  }
  if (options.logs.size() != 2) {
    Say(std::string(options.logs.empty()       ? "LATER_LOG and BASELINE_LOG are missing"
                    : options.logs.size() == 1 ? "BASELINE_LOG (the second log) is missing"
                                               : "more than two logs given") +
        "\n" + kUsage + "\n(see --help)");
    return false;
  }
  return true;
}

// The library's report of the logs, paired here first (the residual logs in
// Folder, null: the temporary folder) unless Whole: 1 they agree, 0 they
// differ, -1 an error, in Error. An interrupt waits for its end: the library
// holds the residual logs and its index open meanwhile, and the report list
// stops it at its next line.
int AnalyzeLogs(const LogArgument &later, const LogArgument &baseline, bool whole,
                const std::string &folder, std::unique_ptr<ReportLines> &report,
                KestrinError &error) {
  const TInterruptShield shield;
  report = std::make_unique<ReportLines>(&Interrupted);
  KestrinComparedLogs compared;
  KestrinBeginComparedLogs(&compared, later.name.c_str(), baseline.name.c_str(),
                           folder.empty() ? nullptr : folder.c_str(), whole);
  int result =
      KestrinTryAnalyzeMemory(compared.Later, compared.Baseline, report->Interface(), &error);
  const bool paired = compared.Paired != 0;
  KestrinEndComparedLogs(&compared);
  if (result < 0 && paired && !Interrupted()) {
    // An error of the library names the file it was reading: the whole logs
    // again, so that the error (if it comes again) is about the user's logs.
    report = std::make_unique<ReportLines>(&Interrupted);
    result = KestrinTryAnalyzeMemory(later.name.c_str(), baseline.name.c_str(), report->Interface(),
                                     &error);
  }
  return result;
}

// Refuses (false, said on stderr) an --output that is one of the logs.
bool OutputIsNoLog(const std::string &output, const LogArgument &later, const LogLook &laterLook,
                   const LogArgument &baseline, const LogLook &baselineLook) {
  const TFileIdentity identity = IdentityOf(output);
  for (const auto &[log, look] : {std::make_pair(&later, &laterLook),
                                  std::make_pair(&baseline, &baselineLook)}) {
    const TFileIdentity logIdentity = {look->opened, look->identity.dwVolumeSerialNumber,
                                       look->identity.nFileIndexHigh, look->identity.nFileIndexLow};
    if (identity == logIdentity) {
      Say("--output \"" + GbkToUtf8(output) + "\" is the same file as " + Named(*log) +
          ": the report would take the log's place; name another file");
      return false;
    }
  }
  return true;
}

// The stacks LATER_LOG names for the report's leaks, or null when it has
// no table of them (or none is needed: no leaks); what it lacks is said on
// stderr.
std::unique_ptr<TLogStacks> LeakStacks(const LogArgument &later,
                                       const std::vector<std::string> &report, bool stacksAsked) {
  if (std::none_of(report.begin(), report.end(), IsLeakLine))
    return nullptr;
  auto stacks = std::make_unique<TLogStacks>(report);
  if (const DWORD failed = ReadLogStacks(later.name, *stacks)) {
    Say("warning: cannot read " + Named(later) + " again for its stacks: " + SystemText(failed));
    return nullptr;
  }
  if (stacks->Ignored() != 0)
    Say("warning: " + Named(later) + ": " + std::to_string(stacks->Ignored()) +
        " line" + (stacks->Ignored() == 1 ? " of its table of stacks is" : "s of its table of stacks are") +
        " malformed or repeat an id, ignored");
  if (!stacks->HasTable()) {
    if (stacks->LeaksWithIds() != 0)
      Say("note: the leaks' lines in " + Named(later) +
          " name stacks, but the log has no table of stacks: they are grouped by size");
    else if (stacksAsked)
      Say("note: --stacks: " + Named(later) + " has no table of stacks, no stack to show");
    return nullptr;
  }
  return stacks;
}

// The comparison the options ask for; the exit code. The report goes to
// --output only when the whole run succeeded; until then it is written
// beside it (ReplacedFile.h), and FILE stays as it was.
int Run(const CompareOptions &options) {
  const LogArgument later = {"LATER_LOG (first argument)", options.logs[0]};
  const LogArgument baseline = {"BASELINE_LOG (second argument)", options.logs[1]};
  const LogLook laterLook = Look(later.name), baselineLook = Look(baseline.name);

  TReplacedFile output;
  if (options.outputName != nullptr) {
    if (!OutputIsNoLog(options.outputName, later, laterLook, baseline, baselineLook))
      return 2;
    if (const DWORD failed = output.Create(options.outputName)) {
      Say("cannot write --output \"" + GbkToUtf8(options.outputName) + "\": " +
          (failed == ERROR_DIRECTORY ? std::string("it is a folder") : SystemText(failed)));
      return 2;
    }
  }

  WarnAbout(later, laterLook);
  WarnAbout(baseline, baselineLook);
  if (SameFile(laterLook, baselineLook))
    Say("warning: both arguments name the same file, \"" + GbkToUtf8(later.name) +
        "\": nothing can differ");

  TRunFolder folder;
  std::unique_ptr<ReportLines> report;
  KestrinError error;
  const int result = AnalyzeLogs(later, baseline, options.whole, folder.Path(), report, error);
  folder.Remove();
  if (Interrupted())
    return 2;
  if (result < 0) {
    const LogArgument *about = ErrorAbout(error, later, baseline);
    Say(std::string("error") + (about != nullptr ? " about " + Named(*about) : std::string()) +
        " (" + error.ClassName + "):\n" + GbkToUtf8(error.Message));
    return 2;
  }

  const std::unique_ptr<TLogStacks> stacks = LeakStacks(later, report->Lines(), options.stacks);
  LeakSite site;
  LeakFollow follow;
  if (stacks) {
    site = [&stacks](const std::string &line) { return stacks->SiteOf(line); };
    if (options.stacks)
      follow = [&stacks](const std::string &line) {
        std::vector<std::string> frames = stacks->FramesOf(line);
        for (std::string &frame : frames)
          frame.insert(0, "        ");
        return frames;
      };
  }
  const ReportSummary summary = Summarize(report->Lines(), LeakPlace(), site);
  if (summary.leaks != 0)
    Say(options.describe
            ? "note: the descriptions are of this process's memory at the logs' addresses, "
              "not of the program that wrote the logs"
            : "note: leak lines show the log's 18 bytes without descriptions: the blocks "
              "belong to the program that wrote the logs (--describe shows what this "
              "process holds at those addresses)");
  DWORD failed = ERROR_SUCCESS;
  {
    BlockWriter out(options.outputName != nullptr ? output.Handle()
                                                  : GetStdHandle(STD_OUTPUT_HANDLE));
    if (!options.summaryOnly)
      PrintReport(out, report->Lines(), options.describe, follow);
    PrintSummary(out, summary, options.describe, options.top);
    failed = out.Flush();
  }
  if (failed == ERROR_SUCCESS && options.outputName != nullptr)
    failed = output.Commit();
  if (failed != ERROR_SUCCESS) {
    Say(std::string("cannot write the report") +
        (options.outputName != nullptr ? " to --output \"" + GbkToUtf8(options.outputName) + "\""
                                       : "") +
        ": " + SystemText(failed));
    return 2;
  }
  return result == 1 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  ExitOnInterrupt("KestrinCompare");
  CompareOptions options;
  if (!ParseOptions(argc, argv, options))
    return 2;
  if (options.help) {
    BlockWriter out(GetStdHandle(STD_OUTPUT_HANDLE));
    out.Write(std::string(kUsage) + "\n" + kHelp);
    return 0;
  }
  return RunEnds(Run(options));
}
