// A file written under a new name and put in place when complete
// (ReplacedFile.h).
#include "tools/console/ReplacedFile.h"

#include <cstring>
#include <vector>

namespace kestrin_console {

namespace {

bool SetDeletePending(HANDLE file, bool pending) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = pending ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof(disposition)) != FALSE;
}

std::wstring Wide(const std::string &text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
  return wide;
}

// Renames the open File (opened with DELETE access) to Name, replacing a
// file that has it.
bool RenameOpenFile(HANDLE file, const std::string &name) {
  const std::wstring target = Wide(name);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size())) != FALSE;
}

DWORD LastError() {
  const DWORD code = GetLastError();
  return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
}

} // namespace

TFileIdentity IdentityOf(const std::string &name) {
  TFileIdentity identity;
  const kestrin::TKernelHandle file(CreateFileA(name.c_str(), 0,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                    FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info = {};
  if (file.Empty() || !GetFileInformationByHandle(file.Get(), &info))
    return identity;
  identity.known = true;
  identity.volume = info.dwVolumeSerialNumber;
  identity.indexHigh = info.nFileIndexHigh;
  identity.indexLow = info.nFileIndexLow;
  return identity;
}

DWORD TReplacedFile::Create(const std::string &name) {
  char full[MAX_PATH + 1] = {};
  const DWORD length = GetFullPathNameA(name.c_str(), sizeof(full), full, nullptr);
  if (length == 0)
    return LastError();
  if (length >= sizeof(full))
    return ERROR_FILENAME_EXCED_RANGE;
  name_.assign(full, length);
  const DWORD attributes = GetFileAttributesA(name_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return ERROR_DIRECTORY;
  const std::string part = name_ + "." + std::to_string(GetCurrentProcessId()) + ".part";
  // A part left by an earlier process with this id (killed in the moment
  // between its creation and its mark) is replaced.
  file_.Reset(CreateFileA(part.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file_.Empty())
    return LastError();
  if (!SetDeletePending(file_.Get(), true)) {
    const DWORD code = LastError();
    file_.Close();
    DeleteFileA(part.c_str());
    return code;
  }
  return ERROR_SUCCESS;
}

DWORD TReplacedFile::Commit() {
  if (!SetDeletePending(file_.Get(), false))
    return LastError();
  if (!RenameOpenFile(file_.Get(), name_)) {
    const DWORD code = LastError();
    SetDeletePending(file_.Get(), true);
    file_.Close();
    return code;
  }
  // A delayed write can still fail at the close (a full network share).
  if (!file_.Close())
    return LastError();
  return ERROR_SUCCESS;
}

} // namespace kestrin_console
