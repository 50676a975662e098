// LogFiles: entry lines and folder listings.
#include "support/leakreport/LogFiles.h"

#include <windows.h>

#include <cstdio>

namespace kestrin_test {

// Builds the text of allocation logs line by line and lists a folder's names; an empty list of
// lines gives an empty text.
std::string CrLfLines(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += line + "\r\n";
  return text;
}

std::string EntryLine(std::uint32_t address, const std::string &rest) {
  // Eight digits and the closing zero; 0x401000 with rest "16" gives "00401000\t16".
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(address));
  return std::string(digits) + "\t" + rest;
}

std::set<std::string> FilesIn(const std::string &folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
  // A folder that cannot be listed gives the same empty set as an empty one.
  if (search == INVALID_HANDLE_VALUE)
    return names;
  do {
    const std::string name = entry.cFileName;
    if (name != "." && name != "..")
      names.insert(name);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return names;
}

} // namespace kestrin_test
