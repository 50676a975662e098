// ScratchDir: creation, and removal of the folder's whole tree.
#include "support/foundation/ScratchDir.h"

#include <windows.h>

#include <optional>

#include <gtest/gtest.h>

namespace kestrin_test {

namespace {

// Gives a test a folder under the system's temporary path and deletes it again. The constructor
// tries numbered names until one is newly made, File and Touch work inside it, and the destructor
// hands it to RemoveTree. That function empties each subfolder by calling itself before removing
// the folder, because RemoveDirectoryA takes only an empty one.
void RemoveTree(const std::string &path) {
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      // Following "." would recurse into the same folder without end.
      if (name == "." || name == "..")
        continue;
      const std::string full = path + "\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(full);
      else
        DeleteFileA(full.c_str());
    } while (FindNextFileA(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryA(path.c_str());
}

} // namespace

ScratchDir::ScratchDir(const std::string &tag) {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  static int serial = 0;
  for (;;) {
    path_ = std::string(temp) + tag + "_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(serial++);
    if (CreateDirectoryA(path_.c_str(), nullptr))
      return;
    const DWORD error = GetLastError();
    // A name already taken only costs a round: serial has moved on, so "_0" is followed by "_1".
    if (error != ERROR_ALREADY_EXISTS) {
      ADD_FAILURE() << "cannot create " << path_ << " (error " << error << ")";
      return;
    }
  }
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

std::string ScratchDir::File(const std::string &name) const { return path_ + "\\" + name; }

std::string ScratchDir::Touch(const std::string &name) const {
  const std::string full = File(name);
  // CREATE_NEW makes a second Touch of the same name fail the test instead of emptying the file.
  HANDLE file = CreateFileA(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    ADD_FAILURE() << "cannot create " << full << " (error " << error << ")";
  } else
    CloseHandle(file);
  return full;
}

namespace {

std::optional<std::string> Variable(const char *name) {
  char value[MAX_PATH + 1] = {};
  if (GetEnvironmentVariableA(name, value, sizeof value) == 0)
    return std::nullopt;
  return std::string(value);
}

void Restore(const char *name, const std::optional<std::string> &value) {
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
}

} // namespace

TempFolderScope::TempFolderScope(const std::string &folder)
    : oldTmp_(Variable("TMP")), oldTemp_(Variable("TEMP")) {
  SetEnvironmentVariableA("TMP", folder.c_str());
  SetEnvironmentVariableA("TEMP", folder.c_str());
}

TempFolderScope::~TempFolderScope() {
  Restore("TMP", oldTmp_);
  Restore("TEMP", oldTemp_);
}

} // namespace kestrin_test
