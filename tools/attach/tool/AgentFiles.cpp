// What a run leaves when its process ends, removed by the tool (AgentFiles.h).
#include "tools/attach/tool/AgentFiles.h"

#include <cstring>

#include "framework/Handles.h"
#include "indexfile/BtIdxFile.h"
#include "tools/console/RunFolder.h"

namespace kestrin_attach {

namespace {

// True for a file that begins as the library's index does, or is empty.
bool LooksLikeIndex(const std::string &name) {
  const kestrin::TKernelHandle file(CreateFileA(name.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
  if (file.Empty())
    return false;
  char head[sizeof(kestrin::kBtIdxSignature)] = {};
  DWORD read = 0;
  if (!ReadFile(file.Get(), head, sizeof(head), &read, nullptr))
    return false;
  return read == 0 || (read == sizeof(head) && std::memcmp(head, kestrin::kBtIdxSignature,
                                                          sizeof(head)) == 0);
}

// Deletes Name; a file the ended process held is let go a moment after its
// handle is signalled (Wine), so a sharing violation is tried again, for a
// few seconds at most.
void DeleteOnceFree(const std::string &name) {
  for (int i = 0; i < 30 && !DeleteFileA(name.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION;
       ++i)
    Sleep(100);
}

std::string TemporaryFolder() {
  char temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(MAX_PATH, temp);
  return length == 0 || length >= MAX_PATH ? std::string() : std::string(temp, length);
}

} // namespace

TAgentFiles::TAgentFiles(const TTargetProcess &target, TAttachCommand command)
    : target_(target), compare_(command != TAttachCommand::Snapshot), temp_(TemporaryFolder()) {
  if (compare_)
    indexesBefore_ = IndexFiles();
}

TAgentFiles::~TAgentFiles() {
  if (!target_.Ended())
    return;
  if (announced_)
    for (const std::string &name : names_)
      DeleteOnceFree(name);
  if (!compare_)
    return;
  try {
    for (const std::string &index : IndexFiles())
      if (indexesBefore_.count(index) == 0 && LooksLikeIndex(temp_ + index))
        DeleteOnceFree(temp_ + index);
  } catch (...) {
    // No memory for the names: the index stays, as it would have.
  }
}

void TAgentFiles::Started(const std::string &file, DWORD runThread) {
  names_.clear();
  if (!compare_) {
    names_.push_back(file + "." + std::to_string(target_.Id()) + ".part");
    return;
  }
  if (temp_.empty() || runThread == 0)
    return;
  char name[MAX_PATH + kCompareLogMax];
  for (int log = 0; log < kCompareLogs; ++log)
    if (FormatCompareLog(name, sizeof(name), temp_.c_str(), target_.Id(), runThread,
                         static_cast<TCompareLog>(log)))
      names_.push_back(name);
}

std::set<std::string> TAgentFiles::IndexFiles() const {
  std::set<std::string> names;
  if (temp_.empty())
    return names;
  WIN32_FIND_DATAA found;
  const kestrin::TFindHandle search(FindFirstFileA((temp_ + "*.TMP").c_str(), &found));
  if (search.Empty())
    return names;
  do
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && kestrin_console::IsLibraryIndexName(found.cFileName))
      names.insert(found.cFileName);
  while (FindNextFileA(search.Get(), &found));
  return names;
}

} // namespace kestrin_attach
