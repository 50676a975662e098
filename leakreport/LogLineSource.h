// TLogLineSource: the allocation-log reader of the comparison. It reads an
// open file once, front to back, in large chunks, and hands out each line as
// its first bytes and its full length, so that a line of any length costs the
// same memory and a long log costs one read per chunk, not per line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrin {

class TWin32File;

class TLogLineSource {
public:
  // The most bytes of a line the comparison ever looks at: eight address
  // characters, the tab and the nine characters copied into a leak line.
  static constexpr std::size_t kHeadLimit = 18;
  // Bytes asked of the system per read.
  static constexpr std::int32_t kChunkSize = 64 * 1024;

  // Reads File, which must be open, from its current Position up to its Size
  // (both 64-bit). File must outlive the source and is read through nothing
  // else meanwhile. HeadLimit: the most bytes kept of each line.
  explicit TLogLineSource(TWin32File &file, std::size_t headLimit = kHeadLimit);
  TLogLineSource(const TLogLineSource &) = delete;
  TLogLineSource &operator=(const TLogLineSource &) = delete;

  // True once every byte up to Size has been handed out, line ends included.
  bool Eof() const { return next_ == end_ && remaining_ == 0; }

  // Reads the next line: Head() then holds its first min(Length(), HeadLimit)
  // bytes and Length() its length, both without the line end. Lines split as
  // TWin32File::ReadLn splits them: CR LF or a CR alone ends a line, a bare LF
  // is an ordinary byte, the last line may have no end. At Eof: an empty line.
  // Raises the file layer's errors; "读文件 %s 长度不对" when the file has
  // shrunk below the size it had at open.
  void ReadLine();

  const std::string &Head() const { return head_; }
  std::uint64_t Length() const { return length_; }

private:
  // Refills the chunk from the file; false when nothing is left to read.
  bool Fill();

  TWin32File &file_;
  std::size_t headLimit_;
  std::vector<char> chunk_;
  const char *next_ = nullptr; // first byte of the chunk not yet handed out
  const char *end_ = nullptr;  // end of the valid bytes of the chunk
  std::uint64_t remaining_;    // bytes of the file not yet read into the chunk
  std::string head_;
  std::uint64_t length_ = 0;
};

} // namespace kestrin
