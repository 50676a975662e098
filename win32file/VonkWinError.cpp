// VonkWin: the reporter of failed system calls (the system's own error text,
// the three-line message, RaiseWin32Error) and the file probe IsExistingFile.
#include "win32file/VonkWin.h"

#include "framework/Format.h"

namespace kestrin {

std::string SystemErrorText(DWORD code) {
  // 256 bytes hold every system text of the file layer; a longer one makes
  // FormatMessageA fail, and then there is no text. Inserts are ignored: with
  // no argument array the system would read arguments that do not exist.
  char buffer[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, buffer, sizeof buffer, nullptr);
  if (length > sizeof buffer)
    length = 0;
  while (length > 0) {
    const unsigned char last = static_cast<unsigned char>(buffer[length - 1]);
    if (last > 32 && last != '.')
      break;
    --length;
  }
  return std::string(buffer, length);
}

namespace {

std::string ThreeLines(const std::string &message, DWORD code, const std::string &text) {
  return Format("%s%s错误号：%d%s错误信息：%s",
                {message, "\r\n", static_cast<int>(code), "\r\n", text});
}

} // namespace

std::string Win32ErrorMessage(const std::string &message, DWORD code) {
  return ThreeLines(message, code, SystemErrorText(code));
}

void RaiseWin32Error(const std::string &message, DWORD code) {
  if (code != 0)
    throw EWin32Error(Win32ErrorMessage(message, code), code);
}

void TWin32File::RaiseFailedCall(const std::string &message, DWORD code) {
  RaiseWin32Error(message, code);
  // The call failed but the system gave no number (Wine does this for some
  // CloseHandle and SetEndOfFile failures): its text for 0 would say success.
  throw EWin32Error(ThreeLines(message, 0, std::string()), 0);
}

void RaiseWin32Error(const std::string &message) { RaiseWin32Error(message, GetLastError()); }

bool IsExistingFile(const std::string &name) {
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA(name.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE)
    return false;
  FindClose(search);
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace kestrin
