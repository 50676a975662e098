// SplitLeakLine, Summarize, PrintReport: reading the report's fixed layout
// (kestrin.h, AnalyzeMemory) back.
#include "tools/console/ReportPrinter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kestrin_console {

namespace {

const char kLeakHeader[] = "未释放的内存：";
const char kLeftoverHeader[] = "之前分配的内存：";
// Each mark takes two bytes in GBK, which is why the code compares and skips two bytes.
// PrintCounts lists the kinds in this order.
const char *const kMarks[] = {"Ｃ", "Ｓ", "ｓ", "Ｂ", "Ｘ"};
const char kUnreadable[] = "Ｘ";
const char kObject[] = "Ｃ";
// Eight bytes, a tab at index 8 and the nine bytes from index 9 put a description at 8 + 1 + 9 =
// 18.
constexpr std::size_t kLogPart = 18;

// A description begins at At: one of the marks, then a tab, or Ｘ at the end.
bool DescriptionAt(const std::string &line, std::size_t at) {
  // Checked first because compare throws when at lies past the end of the line.
  if (at + 2 > line.size())
    return false;
  for (const char *mark : kMarks)
    if (line.compare(at, 2, mark) == 0)
      return std::strcmp(mark, kUnreadable) == 0 ? at + 2 == line.size()
                                                 : at + 2 < line.size() && line[at + 2] == '\t';
  return false;
}

} // namespace

// The length test also guarantees that taking the text from index 9 in Summarize cannot throw; at
// exactly nine bytes it is empty.
bool IsLeakLine(const std::string &line) { return line.size() >= 9 && line[8] == '\t'; }

LeakLine SplitLeakLine(const std::string &line) {
  std::size_t at = std::string::npos;
  // The regular position is tried first, so bytes that look like a mark inside the nine bytes do
  // not split the line too early.
  if (DescriptionAt(line, kLogPart))
    at = kLogPart;
  // Reached only when nothing starts at 18, as when the nine bytes are cut short. Starting at 9
  // keeps the first eight bytes and the tab in logPart.
  for (std::size_t p = 9; at == std::string::npos && p < kLogPart; ++p)
    if (DescriptionAt(line, p))
      at = p;
  // Without a description the whole line is the log part, however long it is.
  if (at == std::string::npos)
    return {line, std::string()};
  return {line.substr(0, at), line.substr(at)};
}

ReportSummary Summarize(const std::vector<std::string> &report, const LeakPlace &place,
                        const LeakSite &site) {
  ReportSummary summary;
  LeakGrouper grouper, sizeGrouper;
  std::size_t i = 0;
  if (i < report.size() && report[i] == kLeakHeader)
    for (++i; i < report.size() && IsLeakLine(report[i]); ++i) {
      const LeakLine leak = SplitLeakLine(report[i]);
      ++summary.leaks;
      const std::string nine = leak.logPart.substr(9);
      const std::size_t first = nine.find_first_not_of(' ');
      const std::size_t last = nine.find_last_not_of(' ');
      std::uint64_t size = 0;
      const bool sized =
          first != std::string::npos && std::all_of(nine.begin() + first, nine.begin() + last + 1,
                                                    [](char c) { return c >= '0' && c <= '9'; });
      if (sized) {
        ++summary.sized;
        size = std::stoull(nine.substr(first, last + 1 - first));
        summary.bytes += size;
      }
      const std::string mark = leak.description.substr(0, 2);
      const std::string where = place ? place(report[i]) : std::string();
      const std::string from = site ? site(report[i]) : std::string();
      if (mark == kObject)
        grouper.Add(mark, leak.description.substr(3), where, sized, size, from);
      else
        grouper.Add(mark, from.empty() ? nine : std::string(), where, sized, size, from);
      sizeGrouper.Add(std::string(), from.empty() ? nine : std::string(), where, sized, size, from);
      if (leak.description.empty())
        continue;
      ++summary.byKind[mark];
      if (mark == kObject)
        ++summary.byClass[leak.description.substr(3)];
    }
  summary.groups = grouper.Largest();
  summary.sizeGroups = sizeGrouper.Largest();
  if (i < report.size() && report[i].empty())
    ++i;
  if (i < report.size() && report[i] == kLeftoverHeader)
    for (++i; i < report.size() && !report[i].empty(); ++i)
      ++summary.leftovers;
  return summary;
}

void PrintReport(BlockWriter &out, const std::vector<std::string> &report, bool descriptions,
                 const LeakFollow &follow) {
  bool inLeaks = false;
  for (const std::string &line : report) {
    if (line == kLeakHeader)
      inLeaks = true;
    else if (!IsLeakLine(line))
      inLeaks = false;
    const bool leak = inLeaks && IsLeakLine(line);
    out.Line(leak && !descriptions ? SplitLeakLine(line).logPart : line);
    if (leak && follow)
      for (const std::string &more : follow(line))
        out.Line(more);
  }
}

namespace {

// The summary's counts: the totals, and by kind and class with Descriptions.
void PrintCounts(BlockWriter &out, const ReportSummary &summary, bool descriptions) {
  char text[256];
  std::snprintf(text, sizeof text, "Summary: %zu leaked block%s", summary.leaks,
                summary.leaks == 1 ? "" : "s");
  std::string line = text;
  // Three leaks of which two give 40 bytes together read "3 leaked blocks, 40 bytes in the 2 that
  // give a size"; if all give one the ending is dropped, and if none does the bytes are too.
  if (summary.sized != 0) {
    std::snprintf(text, sizeof text, ", %llu bytes",
                  static_cast<unsigned long long>(summary.bytes));
    line += text;
    if (summary.sized != summary.leaks) {
      std::snprintf(text, sizeof text, " in the %zu that give a size", summary.sized);
      line += text;
    }
  }
  std::snprintf(text, sizeof text, "; %zu address%s left over from the baseline.",
                summary.leftovers, summary.leftovers == 1 ? "" : "es");
  out.Line(line + text);
  if (!descriptions || summary.byKind.empty())
    return;
  line = "  by kind:";
  for (const char *mark : kMarks) {
    const auto found = summary.byKind.find(mark);
    if (found != summary.byKind.end())
      line += std::string(" ") + mark + " " + std::to_string(found->second);
  }
  out.Line(line);
  if (summary.byClass.empty())
    return;
  // The counts are copied out because the order wanted is by count, largest first; the stable sort
  // leaves classes with equal counts in the order byClass gives them.
  std::vector<std::pair<std::string, std::size_t>> classes(summary.byClass.begin(),
                                                           summary.byClass.end());
  std::stable_sort(classes.begin(), classes.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  line = "  by class:";
  for (const auto &c : classes)
    line += " " + c.first + " " + std::to_string(c.second);
  out.Line(line);
}

} // namespace

void PrintSummary(BlockWriter &out, const ReportSummary &summary, bool descriptions,
                  std::size_t top) {
  PrintCounts(out, summary, descriptions);
  // Without descriptions the groups by size alone are shown, so no kind or class name appears.
  PrintGroups(out, descriptions ? summary.groups : summary.sizeGroups, top);
}

} // namespace kestrin_console
