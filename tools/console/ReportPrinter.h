// ReportPrinter: the report of AnalyzeMemory as the console hosts print it,
// with or without the blocks' descriptions, and a summary after it.
//
// A description is worth printing only when the blocks lie in the printing
// process (a tool that compares logs another program wrote would describe
// its own memory at those addresses): without descriptions a leak line is
// the log's first 18 bytes, the address, the tab and the nine bytes after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/console/ConsoleOutput.h"
#include "tools/console/LeakGroups.h"

namespace kestrin_console {

// A leak line split where the description begins: the log's part (its first
// 18 bytes, fewer when the log's line was shorter) and the description (a
// mark, a tab and the detail, or the mark Ｘ alone). The description is found
// by its mark, at byte 18 or, after a shorter log line, at the first mark
// from byte 9 on; a line without one is all log part.
// True for a line of a leaked block: the log's address field and its tab.
bool IsLeakLine(const std::string &line);

struct LeakLine {
  std::string logPart;
  std::string description;
};
LeakLine SplitLeakLine(const std::string &line);

// What a report holds, counted.
struct ReportSummary {
  std::size_t leaks = 0;                      // leak lines
  std::size_t sized = 0;                      // of them, lines whose nine bytes hold a number
  std::uint64_t bytes = 0;                    // the sum of those numbers
  std::size_t leftovers = 0;                  // baseline addresses left over
  std::map<std::string, std::size_t> byKind;  // GBK mark -> leak lines
  std::map<std::string, std::size_t> byClass; // class name of a Ｃ line -> leak lines
  // The leaks grouped, the largest total first: by kind and class or by
  // kind and size, and by size alone (for a report without descriptions);
  // both by the place of each block too when a place is given.
  std::vector<LeakGroup> groups;
  std::vector<LeakGroup> sizeGroups;
};
// With Site, a leak whose site is known is grouped by it: objects by class
// and site, other blocks by kind and site whatever their sizes.
ReportSummary Summarize(const std::vector<std::string> &report,
                        const LeakPlace &place = LeakPlace(), const LeakSite &site = LeakSite());

// The lines to print after a leak line (its allocation stack), given the line.
using LeakFollow = std::function<std::vector<std::string>(const std::string &line)>;

// Prints Report line by line (leak lines cut to their log part when not
// Descriptions; each followed by Follow's lines when given), then the
// summary: counts by kind and class only with Descriptions, then the first
// Top groups (0: all), by size alone without Descriptions.
void PrintReport(BlockWriter &out, const std::vector<std::string> &report, bool descriptions,
                 const LeakFollow &follow = LeakFollow());
void PrintSummary(BlockWriter &out, const ReportSummary &summary, bool descriptions,
                  std::size_t top = kDefaultTopGroups);

} // namespace kestrin_console
