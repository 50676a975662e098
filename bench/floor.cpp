// floor: the comparison against its floor, the system calls its design
// cannot avoid, on the same two logs in the same process:
//   1. ours: AnalyzeMemory through Kestrin.dll (a plain host), timed;
//   2. trace: the same comparison linked in, its per-line dispatch counted
//      and every call of the index's file object recorded (page reads and
//      writes with their offsets and the line they came at), untimed;
//   3. floor: exactly those calls and nothing else, timed: each log opened
//      and read once in 64 KiB chunks, its lines found (CR LF or a CR alone),
//      the thread's queue checked once per line as the dispatch does, and
//      the recorded page transfers replayed on a temporary file of their own
//      at the lines where they happened (a seek only where the position moves).
// Steps 1 and 3 alternate for ROUNDS rounds (default 2), ours first, after
// the trace; each time printed is the least of its rounds, so that a moment
// of load on the machine weighs on neither side alone.
// Prints: ours_s floor_s ours/floor lines page_reads page_writes page_bytes
//   floor LATER_LOG BASELINE_LOG [ROUNDS]
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "btree/BtIdxNodeHeap.h"
#include "leakreport/KestrinAnalyze.h"
#include "leakreport/SafeRead.h"
#include "tools/console/ConsoleHost.h"
#include "win32file/VonkWinHeap.h"

using namespace kestrin;

namespace {

// One call of the index's file object, at the line (dispatch count) it came
// at; twelve bytes, as a run of 10^7 lines records some 2 x 10^7 of them.
struct PageCall {
  enum Kind : std::uint32_t { Read, Write, SetSize };
  PageCall(std::uint32_t atLine, std::uint64_t at, std::int32_t count, Kind what)
      : line(atLine), quarter(static_cast<std::uint32_t>(at / 4)),
        bytesKind(static_cast<std::uint32_t>(count) << 2 | what) {
    if (at % 4 != 0 || at / 4 > UINT32_MAX) {
      std::fprintf(stderr, "floor: an index offset it cannot record: %llu\n",
                   static_cast<unsigned long long>(at));
      std::exit(2);
    }
  }
  std::uint64_t Offset() const { return std::uint64_t(quarter) * 4; }
  std::uint32_t Bytes() const { return bytesKind >> 2; }
  Kind What() const { return static_cast<Kind>(bytesKind & 3); }

  std::uint32_t line;
  std::uint32_t quarter;   // the offset of the transfer, or the new size, over 4
  std::uint32_t bytesKind; // bytes << 2 | kind
};

// In chunks: no copy of the whole record as it grows.
std::deque<PageCall> gCalls;
std::uint32_t gLines = 0;

void CountLine() { ++gLines; }

// The index's file object, recording every transfer before it makes it.
class TTraceFile : public TWin32File {
public:
  using TWin32File::TWin32File;
  std::int32_t Read(void *buffer, std::int32_t count) override {
    gCalls.emplace_back(gLines, Position(), count, PageCall::Read);
    return TWin32File::Read(buffer, count);
  }
  std::int32_t Write(const void *buffer, std::int32_t count) override {
    gCalls.emplace_back(gLines, Position(), count, PageCall::Write);
    return TWin32File::Write(buffer, count);
  }
  void SetSize(std::uint32_t low, std::uint32_t high) override {
    gCalls.emplace_back(gLines, (std::uint64_t(high) << 32) | low, 0, PageCall::SetSize);
    TWin32File::SetSize(low, high);
  }
};

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
}

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "floor: %s failed (error %lu)\n", what, GetLastError());
  std::exit(2);
}

// The floor's page store: the recorded calls replayed in order.
class Replay {
public:
  Replay() {
    char folder[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, folder);
    name_ = std::string(folder) + "kestrin-floor-" + std::to_string(GetCurrentProcessId()) + ".TMP";
    file_ = CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        OPEN_ALWAYS, FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (file_ == INVALID_HANDLE_VALUE)
      Fail("creating the floor's index file");
    for (const PageCall &call : gCalls)
      if (call.Bytes() > buffer_.size())
        buffer_.resize(call.Bytes());
  }
  ~Replay() {
    FlushFileBuffers(file_);
    CloseHandle(file_);
    DeleteFileA(name_.c_str());
  }

  // Makes every recorded call that came at or before Line.
  void Upto(std::uint32_t line) {
    for (; next_ < gCalls.size() && gCalls[next_].line <= line; ++next_)
      Make(gCalls[next_]);
  }

private:
  void MoveTo(std::uint64_t offset) {
    if (offset == position_)
      return;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN))
      Fail("SetFilePointerEx");
    position_ = offset;
  }

  void Make(const PageCall &call) {
    DWORD done = 0;
    switch (call.What()) {
    case PageCall::Read:
      MoveTo(call.Offset());
      if (!ReadFile(file_, buffer_.data(), call.Bytes(), &done, nullptr))
        Fail("ReadFile");
      break;
    case PageCall::Write:
      MoveTo(call.Offset());
      if (!WriteFile(file_, buffer_.data(), call.Bytes(), &done, nullptr))
        Fail("WriteFile");
      break;
    case PageCall::SetSize:
      MoveTo(call.Offset());
      if (!SetEndOfFile(file_))
        Fail("SetEndOfFile");
      break;
    }
    position_ += done;
  }

  std::string name_;
  HANDLE file_;
  std::vector<char> buffer_;
  std::uint64_t position_ = 0;
  std::size_t next_ = 0;
};

// Reads Name once in 64 KiB chunks; for every line, the dispatch's one check
// of the queue, then the page calls that came with that line.
void FloorPass(const char *name, std::uint32_t &line, Replay &replay) {
  HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    Fail("opening a log");
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  if (line == 0)
    replay.Upto(0); // the index is made after the baseline is opened
  std::vector<char> chunk(64 * 1024);
  std::uint64_t left = static_cast<std::uint64_t>(size.QuadPart);
  bool inLine = false, afterCr = false;
  auto endLine = [&] {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    replay.Upto(++line);
  };
  while (left > 0) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(left < chunk.size() ? left : chunk.size());
    if (!ReadFile(file, chunk.data(), want, &got, nullptr) || got != want)
      Fail("ReadFile of a log");
    left -= got;
    const char *at = chunk.data();
    const char *const end = at + got;
    if (afterCr && at < end && *at == '\n')
      ++at;
    afterCr = false;
    while (at < end) {
      const char *cr = static_cast<const char *>(std::memchr(at, '\r', std::size_t(end - at)));
      if (cr == nullptr) {
        inLine = true;
        break;
      }
      endLine();
      inLine = false;
      at = cr + 1;
      if (at == end)
        afterCr = true;
      else if (*at == '\n')
        ++at;
    }
  }
  if (inLine)
    endLine(); // the last line had no end
  CloseHandle(file);
}

// Step 1: AnalyzeMemory through the library, as a host calls it; its time
// and the report's line count.
double TimeOurs(const char *later, const char *baseline, std::size_t &reportLines) {
  kestrin_console::KestrinLibrary library;
  kestrin_console::ReportLines report;
  LARGE_INTEGER start, stop;
  QueryPerformanceCounter(&start);
  library.AnalyzeMemory(later, baseline, report.Interface());
  QueryPerformanceCounter(&stop);
  reportLines = report.Lines().size();
  return Seconds(start, stop);
}

// Step 3: the floor on the recorded calls; its time.
double TimeFloor(const char *later, const char *baseline) {
  LARGE_INTEGER start, stop;
  std::uint32_t line = 0;
  {
    Replay replay;
    QueryPerformanceCounter(&start);
    FloorPass(baseline, line, replay);
    FloorPass(later, line, replay);
    replay.Upto(UINT32_MAX);
  }
  QueryPerformanceCounter(&stop);
  if (line != gLines) {
    std::fprintf(stderr, "floor: %u lines found, the comparison dispatched %u times\n", line,
                 gLines);
    std::exit(2);
  }
  return Seconds(start, stop);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: floor LATER_LOG BASELINE_LOG [ROUNDS]\n");
    return 2;
  }
  const char *later = argv[1];
  const char *baseline = argv[2];
  const int rounds = argc == 4 ? std::atoi(argv[3]) : 2;
  if (rounds < 1) {
    std::fprintf(stderr, "floor: ROUNDS must be at least 1\n");
    return 2;
  }
  kestrin_console::ExitOnKestrinError();

  // 2. The comparison, traced (untimed).
  StartPrivateHeap();
  StartNodeHeap();
  std::size_t tracedLines;
  try {
    TStringList lines;
    TAnalyzeHooks hooks;
    hooks.indexFileClass = Win32FileClass<TTraceFile>();
    hooks.dispatch = &CountLine;
    AnalyzeMemoryWith(later, baseline, lines, hooks);
    tracedLines = static_cast<std::size_t>(lines.Count());
  } catch (const Exception &e) {
    std::fprintf(stderr, "floor: the traced comparison failed: %s\n", e.Message().c_str());
    return 2;
  }
  StopNodeHeap();
  StopPrivateHeap();

  // 1 and 3, alternating.
  double ours = 0, floor = 0;
  for (int round = 0; round < rounds; ++round) {
    std::size_t ourLines = 0;
    const double oursNow = TimeOurs(later, baseline, ourLines);
    if (ourLines != tracedLines) {
      std::fprintf(stderr, "floor: the traced report has %zu lines, ours %zu\n", tracedLines,
                   ourLines);
      return 2;
    }
    const double floorNow = TimeFloor(later, baseline);
    ours = round == 0 || oursNow < ours ? oursNow : ours;
    floor = round == 0 || floorNow < floor ? floorNow : floor;
  }

  std::uint64_t reads = 0, writes = 0, bytes = 0;
  for (const PageCall &call : gCalls) {
    reads += call.What() == PageCall::Read;
    writes += call.What() == PageCall::Write;
    bytes += call.Bytes();
  }
  std::printf("%.3f %.3f %.3f %u %llu %llu %llu\n", ours, floor, ours / floor, gLines,
              static_cast<unsigned long long>(reads), static_cast<unsigned long long>(writes),
              static_cast<unsigned long long>(bytes));
  return 0;
}
