// ReportModel: the comparison's report as a counted multiset predicts it,
// and the split of a log's bytes into lines as the library's line reader
// splits them. For host tests that check AnalyzeMemory against a model.
#pragma once

#include <string>
#include <vector>

namespace kestrin_test {

// The lines of a log's bytes: CR LF or a CR alone ends a line, a bare LF is
// an ordinary byte, the last line may have no end (and is a line only when
// it has a byte).
std::vector<std::string> SplitLogLines(const std::string &bytes);

// The report the comparison must give for these lines: baseline occurrences
// per key, taken off by the later log in order; keys compared as the index
// compares them (the user locale's collation ignoring case, up to a zero
// byte, shorter first among equals), the first spelling of each kept. Every
// unmatched later key that is an address must lie below 64 KiB, so that its
// block describes as "Ｘ". Same: true when the report is the all-clear one.
std::vector<std::string> ModelReport(const std::vector<std::string> &baseline,
                                     const std::vector<std::string> &later, bool &same);

} // namespace kestrin_test
