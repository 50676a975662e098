// LogFiles: writing allocation logs and other byte files for the tests of the
// comparison, and looking for index files left in the temporary folder.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kestrin_test {

// Writes Bytes to Name exactly (created or cut to length); fails the test
// when it cannot.
void WriteBytes(const std::string &name, const std::string &bytes);

// Log lines joined, each followed by CR LF.
std::string CrLfLines(const std::vector<std::string> &lines);

// An entry line: eight hexadecimal digits of Address (upper case), a tab,
// then Rest.
std::string EntryLine(std::uint32_t address, const std::string &rest = "16");

// The names of the "*.TMP" files in the system's temporary folder.
std::set<std::string> TempFolderTmpFiles();

} // namespace kestrin_test
