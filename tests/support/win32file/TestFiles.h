// Test helpers for files on disk, through the raw Win32 calls (never through
// the file object under test): write and read whole files, put bytes at any
// 64-bit offset (the gap stays sparse), ask for a file's size and for where an
// open handle's file pointer stands. Use them with a ScratchDir.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace kestrin_test {

// Creates or replaces Path with exactly Bytes; fails the test when it cannot.
void WriteBytes(const std::string &path, const std::string &bytes);
// Writes Bytes at Offset of Path (created when missing), leaving the rest.
void WriteBytesAt(const std::string &path, std::uint64_t offset, const std::string &bytes);
// The whole content of Path; empty (and a test failure) when unreadable.
std::string ReadBytes(const std::string &path);
// True when Path names an existing file or folder.
bool PathExists(const std::string &path);
// The file's size on disk (a failure and 0 when it cannot be read).
std::uint64_t FileSizeOnDisk(const std::string &path);
// Where the system's file pointer of Handle stands.
std::uint64_t FilePointerOf(HANDLE handle);

// A raw handle of the test's own, closed when it goes.
class RawHandle {
public:
  // CreateFileA with the given access, share mode and disposition.
  RawHandle(const std::string &path, DWORD access, DWORD share, DWORD disposition);
  ~RawHandle();
  RawHandle(const RawHandle &) = delete;
  RawHandle &operator=(const RawHandle &) = delete;
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  // The last error right after the open (0 when it succeeded).
  DWORD OpenError() const { return openError_; }

private:
  HANDLE handle_;
  DWORD openError_;
};

} // namespace kestrin_test
