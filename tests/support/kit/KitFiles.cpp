// ParseHeapLog: a heap log's lines, checked byte by byte.
#include "support/kit/KitFiles.h"

namespace kestrin_test {

namespace {

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

} // namespace

std::vector<HeapLogLine> ParseHeapLog(const std::string &bytes) {
  std::vector<HeapLogLine> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos || end - at < 8 + 1 + 8 + 1)
      break;
    const std::string line = bytes.substr(at, end + 2 - at);
    bool ok = line[8] == '\t' && line[line.size() - 3] == ' ';
    for (std::size_t i = 0; ok && i < 8; ++i)
      ok = IsUpperHex(line[i]);
    // The size: right-aligned in eight columns (more digits when it is wider).
    const std::string field = line.substr(9, line.size() - 9 - 3);
    const std::size_t first = field.find_first_not_of(' ');
    ok = ok && first != std::string::npos && (field.size() == 8 || first == 0);
    for (std::size_t i = first; ok && i < field.size(); ++i)
      ok = field[i] >= '0' && field[i] <= '9';
    if (!ok)
      break;
    lines.push_back({line, line.substr(0, 8), std::stoul(field.substr(first))});
    at = end + 2;
  }
  return lines;
}

} // namespace kestrin_test
