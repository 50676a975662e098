// BlockWriter: writes through WriteFile, 64 KiB at a time.
#include "tools/console/ConsoleOutput.h"

#include <algorithm>

namespace kestrin_console {

namespace {
constexpr std::size_t kBlock = 64 * 1024;
}

// Reserving a full block up front spares repeated reallocation while small pieces collect.
BlockWriter::BlockWriter(HANDLE handle) : handle_(handle) { waiting_.reserve(kBlock); }

BlockWriter::~BlockWriter() { Flush(); }

// The bytes are appended before the size is tested, so the buffer can exceed one block; Flush then
// splits it.
void BlockWriter::Write(const std::string &bytes) {
  waiting_ += bytes;
  if (waiting_.size() >= kBlock)
    Flush();
}

void BlockWriter::Line(const std::string &gbk) {
  // No GBK trail byte is below 0x40: the stand-ins split no character.
  std::string shown = gbk;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and GBK text
  // would turn into dots.
  std::replace_if(
      shown.begin(), shown.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }, '.');
  Write(GbkToUtf8(shown));
  Write("\n");
}

// "a\nb" and "a\nb\n" both give two lines, "a\n\nb" gives three with an empty one between, and an
// empty text gives none.
void BlockWriter::Lines(const std::string &gbk) {
  std::size_t start = 0;
  for (std::size_t end = gbk.find('\n'); end != std::string::npos;
       start = end + 1, end = gbk.find('\n', start))
    Line(gbk.substr(start, end - start));
  if (start < gbk.size())
    Line(gbk.substr(start));
}

// A write may take fewer bytes than asked, so the loop goes on from done. After an error the loop
// is skipped but the buffer is still emptied, which keeps it from growing.
DWORD BlockWriter::Flush() {
  std::size_t done = 0;
  while (error_ == ERROR_SUCCESS && done < waiting_.size()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(waiting_.size() - done, kBlock));
    if (!WriteFile(handle_, waiting_.data() + done, size, &written, nullptr))
      error_ = GetLastError();
    else if (written == 0)
      error_ = ERROR_WRITE_FAULT;
    done += written;
  }
  waiting_.clear();
  return error_;
}

} // namespace kestrin_console
