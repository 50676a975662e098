// HashCompare: the benchmark's in-memory peer. It does what a host author
// might write instead of calling AnalyzeMemory: both logs into a hash map of
// address counts, then the same report, leaks described with GetMemoryDesc,
// printed as UTF-8 exactly as KestrinCompare prints it (tools/console's
// BlockWriter), so that the two outputs can be compared byte for byte.
//   HashCompare LATER_LOG BASELINE_LOG     exit 0 agree, 1 differ, 2 error
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/console/ConsoleHost.h"
#include "tools/console/ConsoleOutput.h"

using namespace kestrin_console;

namespace {

bool IsEntry(const std::string &line) {
  return line.size() > 8 && line[8] == '\t' && line.find('\t') == 8;
}

std::string Upper(std::string key) {
  for (char &c : key)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return key;
}

bool IsHex(const std::string &key) {
  return key.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Calls Line for each line of the log: CR LF or CR ends a line, LF does not.
template <class LineFn> bool ForEachLine(const char *name, LineFn &&lineFn) {
  std::ifstream in(name, std::ios::binary);
  if (!in)
    return false;
  std::string line;
  while (std::getline(in, line, '\r')) {
    if (in.peek() == '\n')
      in.get();
    lineFn(line);
  }
  return true;
}

struct Count {
  std::string spelling; // the first baseline spelling of the address
  int left;
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: HashCompare LATER_LOG BASELINE_LOG\n");
    return 2;
  }
  KestrinLibrary kestrin;
  std::unordered_map<std::string, Count> counts;
  if (!ForEachLine(argv[2], [&](const std::string &line) {
        if (!IsEntry(line))
          return;
        const std::string key = line.substr(0, 8);
        auto found = counts.find(Upper(key));
        if (found == counts.end())
          counts.emplace(Upper(key), Count{key, 1});
        else
          ++found->second.left;
      })) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::vector<std::string> leaks;
  if (!ForEachLine(argv[1], [&](const std::string &line) {
        if (!IsEntry(line))
          return;
        const std::string key = Upper(line.substr(0, 8));
        auto found = counts.find(key);
        if (found != counts.end()) {
          if (--found->second.left == 0)
            counts.erase(found);
        } else if (IsHex(key)) {
          const void *address = reinterpret_cast<const void *>(std::stoul(key, nullptr, 16));
          const int length = kestrin.GetMemoryDesc(address, nullptr, 0);
          std::string desc(static_cast<std::size_t>(length) + 1, '\0');
          kestrin.GetMemoryDesc(address, &desc[0], length);
          desc.resize(static_cast<std::size_t>(length));
          leaks.push_back(line.substr(0, 18) + desc);
        }
      })) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }

  std::vector<std::pair<std::string, std::string>> leftovers; // (key, spelling)
  for (const auto &entry : counts)
    leftovers.emplace_back(entry.first, entry.second.spelling);
  std::sort(leftovers.begin(), leftovers.end());

  std::vector<std::string> report;
  if (!leaks.empty()) {
    report.push_back("未释放的内存：");
    report.insert(report.end(), leaks.begin(), leaks.end());
  }
  if (!leftovers.empty()) {
    if (!report.empty())
      report.push_back("");
    report.push_back("之前分配的内存：");
    for (const auto &leftover : leftovers)
      report.push_back(leftover.second);
  }
  const bool same = report.empty();
  if (same)
    report.push_back("内存使用正常！");
  report.push_back("");
  // In blocks, as KestrinCompare prints: the C run-time would write a
  // character device (a console, /dev/null) a byte per system call.
  BlockWriter out(GetStdHandle(STD_OUTPUT_HANDLE));
  for (const std::string &line : report)
    out.Line(line);
  if (out.Flush() != ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot write the report\n");
    return 2;
  }
  return same ? 0 : 1;
}
