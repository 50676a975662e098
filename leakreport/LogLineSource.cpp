// TLogLineSource: chunked line splitting with a bounded head per line.
#include "leakreport/LogLineSource.h"

#include <algorithm>
#include <cstring>

#include "win32file/VonkWin.h"

namespace kestrin {

namespace {
const char kCR = 13;
const char kLF = 10;
} // namespace

TLogLineSource::TLogLineSource(TWin32File &file, std::size_t headLimit)
    : file_(file), headLimit_(headLimit), chunk_(kChunkSize),
      remaining_(file.Size() > file.Position() ? file.Size() - file.Position() : 0) {
  next_ = end_ = chunk_.data();
  head_.reserve(headLimit_);
}

bool TLogLineSource::Fill() {
  if (remaining_ == 0)
    return false;
  const std::int32_t count =
      static_cast<std::int32_t>(std::min<std::uint64_t>(remaining_, chunk_.size()));
  // Exactly what the size promised, or the file layer's "length wrong" error,
  // as the line reader of the file object does.
  file_.ReadBuffer(chunk_.data(), count);
  remaining_ -= static_cast<std::uint64_t>(count);
  next_ = chunk_.data();
  end_ = next_ + count;
  return true;
}

void TLogLineSource::ReadLine() {
  head_.clear();
  length_ = 0;
  for (;;) {
    if (next_ == end_ && !Fill())
      return; // the last line had no end
    const char *cr =
        static_cast<const char *>(std::memchr(next_, kCR, static_cast<std::size_t>(end_ - next_)));
    const char *stop = cr != nullptr ? cr : end_;
    const std::size_t taken = static_cast<std::size_t>(stop - next_);
    if (head_.size() < headLimit_)
      head_.append(next_, std::min(taken, headLimit_ - head_.size()));
    length_ += taken;
    next_ = stop;
    if (cr == nullptr)
      continue;
    ++next_; // past the CR; an LF right after it, even in the next chunk, is part of the end
    if (next_ == end_)
      Fill();
    if (next_ != end_ && *next_ == kLF)
      ++next_;
    return;
  }
}

} // namespace kestrin
