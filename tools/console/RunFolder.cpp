// The run's temporary folder and the sweep of ended runs' (RunFolder.h).
#include "tools/console/RunFolder.h"

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/Handles.h"

namespace kestrin_console {

namespace {

constexpr char kPrefix[] = "KestrinRun-";

std::uint64_t StartTime(HANDLE process) {
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
    return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string FolderName(DWORD id, std::uint64_t start) {
  char name[64];
  std::snprintf(name, sizeof(name), "%s%lu-%08lX%08lX", kPrefix, static_cast<unsigned long>(id),
                static_cast<unsigned long>(start >> 32),
                static_cast<unsigned long>(start & 0xFFFFFFFFu));
  return name;
}

// The id and start time a run folder's name holds; false for any other name.
bool ParseFolderName(const std::string &name, DWORD &id, std::uint64_t &start) {
  const std::size_t prefix = sizeof(kPrefix) - 1;
  if (name.compare(0, prefix, kPrefix) != 0)
    return false;
  std::size_t at = prefix;
  unsigned long long number = 0;
  for (; at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && at < prefix + 10;
       ++at)
    number = number * 10 + static_cast<unsigned>(name[at] - '0');
  if (at == prefix || number > 0xFFFFFFFFull || at >= name.size() || name[at] != '-' ||
      name.size() != at + 1 + 16)
    return false;
  start = 0;
  for (std::size_t i = at + 1; i < name.size(); ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0)
      return false;
    start = start << 4 | static_cast<unsigned>(digit);
  }
  id = static_cast<DWORD>(number);
  return true;
}

// False only when the run is known to have ended: no process has the id, or
// the one that has it started at another time, or it has ended.
bool RunMayLive(DWORD id, std::uint64_t start) {
  const kestrin::TKernelHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
  if (process.Empty())
    return GetLastError() != ERROR_INVALID_PARAMETER;
  return StartTime(process.Get()) == start && WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
}

bool EndsWithNoCase(const std::string &name, const char *end) {
  const std::size_t length = std::strlen(end);
  return name.size() >= length && lstrcmpiA(name.c_str() + name.size() - length, end) == 0;
}

bool StartsWithNoCase(const std::string &name, const char *start) {
  const std::size_t length = std::strlen(start);
  return name.size() >= length && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name.c_str(),
                                                 static_cast<int>(length), start,
                                                 static_cast<int>(length)) == CSTR_EQUAL;
}

// Removes the files of Folder (a backslash at its end) that IsRunFile
// takes, then Folder when that left it empty.
void RemoveRunFiles(const std::string &folder) {
  WIN32_FIND_DATAA found;
  std::vector<std::string> names;
  {
    const kestrin::TFindHandle search(FindFirstFileA((folder + "*").c_str(), &found));
    if (search.Empty())
      return;
    do
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && IsRunFile(found.cFileName))
        names.push_back(found.cFileName);
    while (FindNextFileA(search.Get(), &found));
  }
  for (const std::string &name : names)
    DeleteFileA((folder + name).c_str());
  RemoveDirectoryA(folder.c_str());
}

std::string TemporaryFolder() {
  char temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(MAX_PATH, temp);
  return length == 0 || length > MAX_PATH ? std::string() : std::string(temp, length);
}

// Removes the folders in Temp of runs that have ended.
void SweepEndedRuns(const std::string &temp) {
  WIN32_FIND_DATAA found;
  std::vector<std::string> ended;
  {
    const kestrin::TFindHandle search(
        FindFirstFileA((temp + kPrefix + "*").c_str(), &found));
    if (search.Empty())
      return;
    do {
      DWORD id = 0;
      std::uint64_t start = 0;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          ParseFolderName(found.cFileName, id, start) && !RunMayLive(id, start))
        ended.push_back(found.cFileName);
    } while (FindNextFileA(search.Get(), &found));
  }
  for (const std::string &name : ended)
    RemoveRunFiles(temp + name + "\\");
}

bool SavedVariable(const char *name, std::string &value) {
  char buffer[MAX_PATH + 1] = {};
  const DWORD length = GetEnvironmentVariableA(name, buffer, MAX_PATH);
  if (length == 0 || length > MAX_PATH)
    return false;
  value.assign(buffer, length);
  return true;
}

} // namespace

bool IsRunFile(const std::string &name) {
  if ((StartsWithNoCase(name, "KPL") || StartsWithNoCase(name, "KPB")) &&
      EndsWithNoCase(name, ".tmp"))
    return true;
  return (StartsWithNoCase(name, "KestrinDemo_") && EndsWithNoCase(name, ".log")) ||
         IsLibraryIndexName(name);
}

bool IsLibraryIndexName(const std::string &name) {
  if (name.size() < 12 || !EndsWithNoCase(name, ".TMP"))
    return false;
  for (std::size_t i = 0; i < name.size() - 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!(std::isdigit(c) || (i >= 8 && c == '_')))
      return false;
  }
  return true;
}

TRunFolder::TRunFolder() {
  const std::string temp = TemporaryFolder();
  if (temp.empty())
    return;
  SweepEndedRuns(temp);
  const std::string path =
      temp + FolderName(GetCurrentProcessId(), StartTime(GetCurrentProcess())) + "\\";
  if (path.size() > MAX_PATH - 20 || !CreateDirectoryA(path.c_str(), nullptr))
    return;
  hadTmp_ = SavedVariable("TMP", savedTmp_);
  hadTemp_ = SavedVariable("TEMP", savedTemp_);
  SetEnvironmentVariableA("TMP", path.c_str());
  SetEnvironmentVariableA("TEMP", path.c_str());
  path_ = path;
}

TRunFolder::~TRunFolder() { Remove(); }

void TRunFolder::RemoveOnInterrupt(void *folder) { static_cast<TRunFolder *>(folder)->Remove(); }

void TRunFolder::Remove() noexcept {
  const TInterruptShield shield; // one remover at a time: the owner or an interrupt
  if (path_.empty())
    return;
  SetEnvironmentVariableA("TMP", hadTmp_ ? savedTmp_.c_str() : nullptr);
  SetEnvironmentVariableA("TEMP", hadTemp_ ? savedTemp_.c_str() : nullptr);
  RemoveRunFiles(path_);
  path_.clear();
}

} // namespace kestrin_console
