// Raw-Win32 file helpers of the tests.
#include "support/win32file/TestFiles.h"

#include <gtest/gtest.h>

namespace kestrin_test {

// Wraps the Win32 file calls for tests. RawHandle opens in its constructor and closes in its
// destructor, so the helpers built on it release the file on each return path. The error is taken
// straight after the open, which relies on handle_ being declared before openError_. Both writers
// share WriteAll, and failures are recorded with ADD_FAILURE, so the calling test goes on.
RawHandle::RawHandle(const std::string &path, DWORD access, DWORD share, DWORD disposition)
    : handle_(CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                          nullptr)),
      openError_(handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}

RawHandle::~RawHandle() {
  if (Valid())
    CloseHandle(handle_);
}

namespace {

// Writes with a single call, so the byte count must fit in a DWORD; a short write counts as a
// failure. Empty bytes make no call.
void WriteAll(HANDLE handle, const std::string &bytes, const std::string &path) {
  DWORD done = 0;
  if (!bytes.empty() &&
      (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) ||
       done != bytes.size()))
    ADD_FAILURE() << "cannot write " << path << " (error " << GetLastError() << ")";
}

} // namespace

void WriteBytes(const std::string &path, const std::string &bytes) {
  RawHandle file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
  if (!file.Valid()) {
    ADD_FAILURE() << "cannot create " << path << " (error " << file.OpenError() << ")";
    return;
  }
  WriteAll(file.Get(), bytes, path);
}

void WriteBytesAt(const std::string &path, std::uint64_t offset, const std::string &bytes) {
  // OPEN_ALWAYS keeps the content of an existing file, where the CREATE_ALWAYS of WriteBytes would
  // empty it.
  RawHandle file(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
  if (!file.Valid()) {
    ADD_FAILURE() << "cannot open " << path << " (error " << file.OpenError() << ")";
    return;
  }
  LARGE_INTEGER target;
  target.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file.Get(), target, nullptr, FILE_BEGIN)) {
    ADD_FAILURE() << "cannot seek in " << path << " (error " << GetLastError() << ")";
    return;
  }
  WriteAll(file.Get(), bytes, path);
}

std::string ReadBytes(const std::string &path) {
  // Sharing both ways lets the file be read while another handle, which itself shares reading, is
  // still writing to it.
  RawHandle file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (!file.Valid()) {
    ADD_FAILURE() << "cannot open " << path << " (error " << file.OpenError() << ")";
    return std::string();
  }
  std::string bytes;
  char chunk[4096];
  DWORD done = 0;
  while (ReadFile(file.Get(), chunk, sizeof chunk, &done, nullptr) && done > 0)
    bytes.append(chunk, done);
  return bytes;
}

bool PathExists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::uint64_t FileSizeOnDisk(const std::string &path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    ADD_FAILURE() << "no attributes for " << path << " (error " << GetLastError() << ")";
    return 0;
  }
  // The size comes in two 32-bit halves: high 1 and low 5 give 0x100000005.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::uint64_t FilePointerOf(HANDLE handle) {
  LARGE_INTEGER zero, now;
  zero.QuadPart = 0;
  // A move by zero from the current place reports the pointer without changing it.
  if (!SetFilePointerEx(handle, zero, &now, FILE_CURRENT)) {
    ADD_FAILURE() << "no file pointer (error " << GetLastError() << ")";
    return ~0ull;
  }
  return static_cast<std::uint64_t>(now.QuadPart);
}

} // namespace kestrin_test
