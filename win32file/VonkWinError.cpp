// VonkWin: the reporter of failed system calls (RaiseWin32Error) and the file
// probe IsExistingFile.
#include "win32file/VonkWin.h"

#include "framework/Handles.h"

namespace kestrin {

void RaiseWin32Error(const std::string &message, DWORD code) {
  if (code != 0)
    throw EWin32Error(FailedCallText(message, code), code);
}

void TWin32File::RaiseFailedCall(const std::string &message, DWORD code) {
  RaiseWin32Error(message, code);
  // The call failed but the system gave no number (Wine does this for some
  // CloseHandle and SetEndOfFile failures): its text for 0 would say success.
  throw EWin32Error(FailedCallText(message, 0, std::string()), 0);
}

void RaiseWin32Error(const std::string &message) { RaiseWin32Error(message, GetLastError()); }

bool IsExistingFile(const std::string &name) {
  WIN32_FIND_DATAA entry;
  const TFindHandle search(FindFirstFileA(name.c_str(), &entry));
  if (search.Empty())
    return false;
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace kestrin
