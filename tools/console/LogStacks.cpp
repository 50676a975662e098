// Reading a log's stacks and its stacks' table back (LogStacks.h).
#include "tools/console/LogStacks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/Handles.h"
#include "kestrin_bytesearch.h"
#include "kestrin_hexkey.h"
#include "tools/console/ReportPrinter.h"

namespace kestrin_console {

const char kStackTableMark[] = "Kestrin-stack @";
const char kNoRecordedStack[] = "no recorded stack (its log line names none)";

namespace {

constexpr std::size_t kKeyLength = 8;
constexpr std::size_t kHeadLength = 18; // the key, the tab, the nine bytes
const char kArrow[] = " ← ";

// The address key of an entry line (its first eight bytes), upper case, as
// one number: the library compares keys without regard to case.
std::uint64_t KeyOf(const std::string &line) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < kKeyLength; ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    key = key << 8 | static_cast<unsigned char>(c);
  }
  return key;
}

// The value of Text[From, To) as one to eight hexadecimal digits; 0 for
// anything else (0 itself names no stack).
std::uint32_t HexId(const std::string &text, std::size_t from, std::size_t to) {
  if (to <= from || to - from > 8)
    return 0;
  std::uint32_t value = 0;
  for (std::size_t i = from; i < to; ++i) {
    const int digit = KestrinHexDigit(static_cast<unsigned char>(text[i]));
    if (digit < 0)
      return 0;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// An entry line: its first tab is its ninth byte.
bool IsEntryLine(const std::string &line) {
  return line.size() > kKeyLength && line[kKeyLength] == '\t' &&
         std::memchr(line.data(), '\t', kKeyLength) == nullptr;
}

} // namespace

TLogStacks::TLogStacks(const std::vector<std::string> &report) {
  for (const std::string &line : report)
    if (IsLeakLine(line))
      ++addresses_[KeyOf(line)].reported;
}

void TLogStacks::Feed(const char *bytes, std::size_t size) {
  // Lines as the library reads them: a CR ends one, the LF of a CR LF
  // belongs to no line, an LF alone is part of its line.
  const char *at = bytes, *end = bytes + size;
  while (at < end) {
    if (afterCr_) {
      afterCr_ = false;
      if (*at == '\n' && ++at == end)
        break;
    }
    const DWORD found = KestrinFindByte(reinterpret_cast<const BYTE *>(bytes),
                                        static_cast<DWORD>(at - bytes), static_cast<DWORD>(size), '\r');
    const char *cr = found < size ? bytes + found : nullptr;
    const char *stop = cr != nullptr ? cr : end;
    const std::size_t room = kMaxLine - line_.size();
    const std::size_t take = std::min(room, static_cast<std::size_t>(stop - at));
    line_.append(at, take);
    lineTooLong_ = lineTooLong_ || take < static_cast<std::size_t>(stop - at);
    at = stop;
    if (cr != nullptr) {
      TakeLine();
      ++at;
      afterCr_ = true;
    }
  }
}

void TLogStacks::Finish() {
  if (!line_.empty() || lineTooLong_)
    TakeLine();
  // Each address kept its last lines in a ring: put them in the log's order.
  for (auto &entry : addresses_) {
    TAddress &address = entry.second;
    if (address.seen > address.occurrences.size())
      std::rotate(address.occurrences.begin(),
                  address.occurrences.begin() +
                      static_cast<std::ptrdiff_t>(address.seen % address.occurrences.size()),
                  address.occurrences.end());
  }
}

void TLogStacks::TakeLine() {
  if (line_.compare(0, sizeof kStackTableMark - 1, kStackTableMark) == 0) {
    TakeTableLine();
  } else if (IsEntryLine(line_)) {
    const auto found = addresses_.find(KeyOf(line_));
    if (found != addresses_.end() && found->second.reported != 0) {
      TAddress &address = found->second;
      TOccurrence occurrence = {line_.substr(0, kHeadLength), lineTooLong_ ? 0 : StackOf(line_)};
      leaksWithIds_ += occurrence.stack != 0 ? 1 : 0;
      // The last Reported lines of the address, in a ring.
      if (address.occurrences.size() < address.reported)
        address.occurrences.push_back(std::move(occurrence));
      else
        address.occurrences[address.seen % address.reported] = std::move(occurrence);
      ++address.seen;
    }
  }
  line_.clear();
  lineTooLong_ = false;
}

void TLogStacks::TakeTableLine() {
  const std::size_t from = sizeof kStackTableMark - 1;
  std::size_t tab = line_.find('\t', from);
  const std::uint32_t id = HexId(line_, from, tab == std::string::npos ? line_.size() : tab);
  std::vector<std::string> frames;
  bool good = !lineTooLong_ && id != 0 && tab != std::string::npos &&
              tableBytes_ + line_.size() <= kMaxTableBytes && stacks_.count(id) == 0;
  while (good && tab != std::string::npos) {
    const std::size_t next = line_.find('\t', tab + 1);
    const std::size_t stop = next == std::string::npos ? line_.size() : next;
    good = stop > tab + 1 && stop - tab - 1 <= kMaxFrameText && frames.size() < kMaxFrames &&
           std::none_of(line_.begin() + static_cast<std::ptrdiff_t>(tab + 1),
                        line_.begin() + static_cast<std::ptrdiff_t>(stop),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (good)
      frames.push_back(line_.substr(tab + 1, stop - tab - 1));
    tab = next;
  }
  if (!good) {
    ++ignored_;
    return;
  }
  tableBytes_ += line_.size();
  stacks_.emplace(id, std::move(frames));
}

std::uint32_t TLogStacks::StackOf(const std::string &line) {
  const std::size_t at = line.rfind('@');
  return at == std::string::npos || at < kHeadLength ? 0 : HexId(line, at + 1, line.size());
}

std::uint32_t TLogStacks::Resolve(const std::string &line) {
  if (!IsLeakLine(line))
    return 0;
  const auto found = addresses_.find(KeyOf(line));
  if (found == addresses_.end() || found->second.occurrences.empty())
    return 0;
  TAddress &address = found->second;
  // The lines of the same text take turns; a text no line has (a report
  // of other logs) takes the address's lines in turn.
  const std::string head = SplitLeakLine(line).logPart;
  std::vector<const TOccurrence *> same;
  for (const TOccurrence &occurrence : address.occurrences)
    if (occurrence.head == head)
      same.push_back(&occurrence);
  const std::string turn = same.empty() ? std::string(1, '\0') : head;
  if (same.empty())
    for (const TOccurrence &occurrence : address.occurrences)
      same.push_back(&occurrence);
  std::size_t &calls = address.next[turn];
  return same[calls++ % same.size()]->stack;
}

std::string TLogStacks::Describe(std::uint32_t stack, bool asSite) const {
  if (stack == 0)
    return kNoRecordedStack;
  const auto found = stacks_.find(stack);
  if (found == stacks_.end()) {
    char text[96];
    std::snprintf(text, sizeof text, "stack @%lX, which the log's table of stacks lacks",
                  static_cast<unsigned long>(stack));
    return text;
  }
  std::string site = asSite ? "allocated at " : "";
  for (std::size_t i = 0; i < found->second.size(); ++i)
    site += (i == 0 ? "" : kArrow) + found->second[i];
  return site;
}

std::string TLogStacks::SiteOf(const std::string &line) { return Describe(Resolve(line), true); }

std::vector<std::string> TLogStacks::FramesOf(const std::string &line) {
  const std::uint32_t stack = Resolve(line);
  const auto found = stacks_.find(stack);
  if (stack == 0 || found == stacks_.end())
    return {Describe(stack, false)};
  return found->second;
}

DWORD ReadLogStacks(const std::string &logName, TLogStacks &stacks) {
  const kestrin::TKernelHandle file(CreateFileA(
      logName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.Empty())
    return GetLastError();
  std::vector<char> chunk(256 * 1024);
  DWORD got = 0;
  for (;;) {
    if (!ReadFile(file.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr))
      return GetLastError();
    if (got == 0)
      break;
    stacks.Feed(chunk.data(), got);
  }
  stacks.Finish();
  return ERROR_SUCCESS;
}

} // namespace kestrin_console
