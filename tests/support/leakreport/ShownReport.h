// What the result window shows, copies and saves for report lines: each line
// followed by CR LF, a byte below 0x20 but TAB as a full stop, every other
// byte as it is.
#pragma once

#include <string>
#include <vector>

namespace kestrin_test {

inline std::string ShownReportText(const std::vector<std::string> &lines) {
  std::string text;
  for (std::string line : lines) {
    for (char &c : line)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
        c = '.';
    text += line + "\r\n";
  }
  return text;
}

} // namespace kestrin_test
