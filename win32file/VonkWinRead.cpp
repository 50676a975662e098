// VonkWin: TWin32File's data operations: reads and writes at the 64-bit
// Position, seeking, setting the size, flushing and reading text lines.
#include "win32file/VonkWin.h"

#include "framework/Format.h"

namespace kestrin {

namespace {

// A count or origin the file cannot take.
const char *const kBadArgumentText = "参数错误";

// ReadLn reads at most this many bytes per system call.
constexpr std::int32_t kLineChunk = 256;
constexpr char kCR = 13;
constexpr char kLF = 10;

} // namespace

void TWin32File::CheckActive() const {
  if (!Active())
    throw EWin32FileError(FileMessage("文件 %s 没有打开"));
}

void TWin32File::CheckWritable() const {
  if (ReadOnly())
    throw EWin32FileError(FileMessage("文件 %s 以只读方式打开，不能写"));
}

std::int32_t TWin32File::Read(void *buffer, std::int32_t count) {
  CheckActive();
  // A negative count would reach the system as a length near 4 GiB.
  if (count < 0)
    throw EWin32FileError(kBadArgumentText);
  DWORD done = 0;
  if (!ReadFile(handle_.Get(), buffer, static_cast<DWORD>(count), &done, nullptr)) {
    const DWORD code = GetLastError();
    RaiseFailedCall(FileMessage("读文件 %s 错误"), code);
  }
  position_ += done;
  return static_cast<std::int32_t>(done);
}

void TWin32File::ReadBuffer(void *buffer, std::int32_t count) {
  if (count == 0)
    return;
  if (Read(buffer, count) != count)
    throw EWin32FileError(FileMessage("读文件 %s 长度不对"));
}

std::int32_t TWin32File::Write(const void *buffer, std::int32_t count) {
  CheckActive();
  CheckWritable();
  if (count < 0)
    throw EWin32FileError(kBadArgumentText);
  DWORD done = 0;
  if (!WriteFile(handle_.Get(), buffer, static_cast<DWORD>(count), &done, nullptr)) {
    const DWORD code = GetLastError();
    RaiseFailedCall(FileMessage(kWriteFileErrorText), code);
  }
  position_ += done;
  if (position_ > size_)
    size_ = position_;
  return static_cast<std::int32_t>(done);
}

std::uint32_t TWin32File::Seek(std::uint32_t offsetLow, std::int32_t offsetHigh,
                               std::uint16_t origin) {
  CheckActive();
  const std::uint64_t offset =
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offsetHigh)) << 32) | offsetLow;
  std::uint64_t target;
  switch (origin) {
  case FILE_BEGIN:
    target = offset;
    break;
  case FILE_CURRENT:
    target = position_ + offset;
    break;
  case FILE_END:
    target = size_ + offset;
    break;
  default:
    throw EWin32FileError(kBadArgumentText);
  }
  if (target != position_) {
    // The system moves by the caller's offset and origin; a new position
    // whose low half is all ones is valid when the last error stays 0.
    LONG high = offsetHigh;
    SetLastError(0);
    const DWORD low = SetFilePointer(handle_.Get(), static_cast<LONG>(offsetLow), &high, origin);
    if (low == INVALID_SET_FILE_POINTER) {
      const DWORD code = GetLastError();
      RaiseWin32Error(FileMessage("移动文件 %s 指针错误"), code);
    }
    // What the system reports is where the handle stands.
    position_ = (static_cast<std::uint64_t>(static_cast<DWORD>(high)) << 32) | low;
  }
  return static_cast<std::uint32_t>(position_);
}

void TWin32File::SetSize(std::uint32_t sizeLow, std::uint32_t sizeHigh) {
  Seek(sizeLow, static_cast<std::int32_t>(sizeHigh), FILE_BEGIN);
  if (!SetEndOfFile(handle_.Get())) {
    const DWORD code = GetLastError();
    RaiseFailedCall(FileMessage("设置文件 %s 大小错误"), code);
  }
  size_ = position_;
}

void TWin32File::Flush() { FlushFileBuffers(handle_.Get()); }

std::int32_t TWin32File::ReadLn(std::string &line) {
  line.clear();
  // One byte more than a chunk, for the CR that stops the search.
  char chunk[kLineChunk + 1];
  std::uint64_t at = position_;
  const std::uint64_t end = size_;
  while (at < end) {
    const std::int32_t length = end - at < static_cast<std::uint64_t>(kLineChunk)
                                    ? static_cast<std::int32_t>(end - at)
                                    : kLineChunk;
    ReadBuffer(chunk, length);
    chunk[length] = kCR;
    std::int32_t cr = 0;
    while (chunk[cr] != kCR)
      ++cr;
    if (cr == length) {
      line.append(chunk, static_cast<std::size_t>(length));
      at += static_cast<std::uint64_t>(length);
      continue;
    }
    line.append(chunk, static_cast<std::size_t>(cr));
    if (cr < length - 1) {
      // The byte after the CR is in this chunk: step back to just past the end.
      const std::uint64_t next =
          at + static_cast<std::uint64_t>(cr) + (chunk[cr + 1] == kLF ? 2 : 1);
      Seek(static_cast<std::uint32_t>(next), static_cast<std::int32_t>(next >> 32), FILE_BEGIN);
      break;
    }
    // The CR ends the chunk: the file stands just past it. An LF after it
    // belongs to the end of the line; any other byte begins the next line.
    at += static_cast<std::uint64_t>(length);
    if (at < end) {
      char after = 0;
      ReadBuffer(&after, 1);
      if (after != kLF)
        Seek(0xFFFFFFFFu, -1, FILE_CURRENT);
    }
    break;
  }
  return static_cast<std::int32_t>(line.size());
}

} // namespace kestrin
