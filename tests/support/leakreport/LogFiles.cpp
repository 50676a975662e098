// LogFiles: byte files, entry lines, and the temporary folder's index files.
#include "support/leakreport/LogFiles.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

namespace kestrin_test {

void WriteBytes(const std::string &name, const std::string &bytes) {
  HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << name << " (error " << GetLastError() << ")";
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, part, &written, nullptr) || written == 0) {
      ADD_FAILURE() << "cannot write " << name << " (error " << GetLastError() << ")";
      break;
    }
    done += written;
  }
  CloseHandle(file);
}

std::string CrLfLines(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += line + "\r\n";
  return text;
}

std::string EntryLine(std::uint32_t address, const std::string &rest) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(address));
  return std::string(digits) + "\t" + rest;
}

std::set<std::string> TempFolderTmpFiles() {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  std::set<std::string> names;
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((std::string(temp) + "*.TMP").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE)
    return names;
  do
    names.insert(entry.cFileName);
  while (FindNextFileA(search, &entry));
  FindClose(search);
  return names;
}

} // namespace kestrin_test
