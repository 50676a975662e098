// ReportModel: the line split and the counted-multiset report.
#include "support/host/ReportModel.h"

#include <windows.h>

#include <cstring>
#include <map>

namespace kestrin_test {

namespace {

// Computes the report expected from two logs, as a model to compare with. SplitLogLines cuts raw
// bytes into lines; ModelReport counts the baseline's entries by key, cancels them against the
// later ones, and lists what remains on either side. Entries are matched under KeyLess, so keys
// that differ only in letter case count as one.
const char kLeakHeader[] = "未释放的内存：";
const char kLeftoverHeader[] = "之前分配的内存：";
const char kAllClear[] = "内存使用正常！";
const char kUnreadable[] = "Ｘ";
constexpr size_t kKeyLength = 8;

// An entry has its first tab right after an eight-byte key: "0012AB34\tx" is one, "12AB\tx" is
// not.
bool IsEntry(const std::string &line) {
  return line.size() > kKeyLength && line.find('\t') == kKeyLength;
}

bool IsAddress(const std::string &key) {
  return key.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// The index's order of eight-byte keys.
struct KeyLess {
  // Compares without regard to case under the user's locale; when the texts rank equal, the
  // shorter key comes first. Lengths stop at a NUL within the eight bytes.
  bool operator()(const std::string &a, const std::string &b) const {
    const int lengthA = static_cast<int>(strnlen(a.data(), kKeyLength));
    const int lengthB = static_cast<int>(strnlen(b.data(), kKeyLength));
    const int order =
        CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), lengthA, b.data(), lengthB);
    if (order == CSTR_EQUAL)
      return lengthA < lengthB;
    return order == CSTR_LESS_THAN || order == 0;
  }
};

} // namespace

// A CR ends a line, with or without an LF after it, while a lone LF stays in the text:
// "a\r\nb\rc\nd" gives "a", "b" and "c\nd". A closing CR adds no empty last line.
std::vector<std::string> SplitLogLines(const std::string &bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      line += bytes[i];
      continue;
    }
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
      ++i;
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty())
    lines.push_back(line);
  return lines;
}

std::vector<std::string> ModelReport(const std::vector<std::string> &baseline,
                                     const std::vector<std::string> &later, bool &same) {
  struct Count {
    std::string spelling;
    int left;
  };
  std::map<std::string, Count, KeyLess> counts;
  for (const std::string &line : baseline) {
    if (!IsEntry(line))
      continue;
    const std::string key = line.substr(0, kKeyLength);
    auto it = counts.find(key);
    if (it == counts.end())
      counts.emplace(key, Count{key, 1});
    else
      ++it->second.left;
  }
  std::vector<std::string> leaks;
  for (const std::string &line : later) {
    if (!IsEntry(line))
      continue;
    const std::string key = line.substr(0, kKeyLength);
    auto it = counts.find(key);
    if (it != counts.end()) {
      // Used-up keys are erased, so whatever stays in counts is left over. With a key twice in the
      // baseline and three times later, the first two cancel and the third is a leak if the key is
      // hexadecimal.
      if (--it->second.left == 0)
        counts.erase(it);
    } else if (IsAddress(key)) {
      leaks.push_back(line.substr(0, 18) + kUnreadable);
    }
  }
  std::vector<std::string> report;
  if (!leaks.empty()) {
    report.push_back(kLeakHeader);
    report.insert(report.end(), leaks.begin(), leaks.end());
  }
  if (!counts.empty()) {
    if (!report.empty())
      report.push_back("");
    report.push_back(kLeftoverHeader);
    // Each key appears once, however many are left, in KeyLess order and in its first baseline
    // spelling.
    for (const auto &entry : counts)
      report.push_back(entry.second.spelling);
  }
  // Taken before the all-clear text is added, while an empty report still means that nothing
  // differed.
  same = report.empty();
  if (same)
    report.push_back(kAllClear);
  report.push_back("");
  return report;
}

} // namespace kestrin_test
