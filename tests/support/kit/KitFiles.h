// Reading back what the host kit writes: a heap log's lines, parsed strictly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrin_test {

// One line of a heap log: "%08X\t%8u \r\n".
struct HeapLogLine {
  std::string text;    // the whole line with its CR LF
  std::string address; // the eight digits
  std::size_t size = 0;
};

// The lines of Bytes up to the first one that is not of the heap-log form.
std::vector<HeapLogLine> ParseHeapLog(const std::string &bytes);

} // namespace kestrin_test
