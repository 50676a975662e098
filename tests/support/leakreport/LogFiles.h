// LogFiles: allocation-log lines for the tests of the comparison, and listing
// a folder (to find index files left behind). Files are written with
// support/win32file/TestFiles.h.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kestrin_test {

// Log lines joined, each followed by CR LF.
std::string CrLfLines(const std::vector<std::string> &lines);

// An entry line: eight hexadecimal digits of Address (upper case), a tab,
// then Rest.
std::string EntryLine(std::uint32_t address, const std::string &rest = "16");

// The names of the files and folders in Folder ("." and ".." aside).
std::set<std::string> FilesIn(const std::string &folder);

} // namespace kestrin_test
