// AnalyzeProfile: the comparison run in-process on the real code path, with
// the index's page input/output and the per-line message dispatch timed, to
// show where AnalyzeMemory's time goes. Prints one line of figures:
//   total_s dispatch_s page_io_s page_reads page_writes report_lines
//   AnalyzeProfile LATER_LOG BASELINE_LOG
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "btree/BtIdxNodeHeap.h"
#include "framework/Forms.h"
#include "leakreport/KestrinAnalyze.h"
#include "leakreport/SafeRead.h"
#include "win32file/VonkWinHeap.h"

using namespace kestrin;

namespace {

LARGE_INTEGER gFrequency;
std::int64_t gDispatchTicks = 0;
std::int64_t gPageTicks = 0;
std::int64_t gPageReads = 0;
std::int64_t gPageWrites = 0;
int gDepth = 0; // SetSize calls Seek: only the outermost call is timed

std::int64_t Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Adds the time of its scope to Total, unless it is nested in another.
class Timed {
public:
  explicit Timed(std::int64_t &total) : total_(total), start_(gDepth++ == 0 ? Now() : 0) {}
  ~Timed() {
    if (--gDepth == 0)
      total_ += Now() - start_;
  }

private:
  std::int64_t &total_;
  std::int64_t start_;
};

// The index's file object with every page transfer timed.
class TTimedFile : public TWin32File {
public:
  using TWin32File::TWin32File;
  std::int32_t Read(void *buffer, std::int32_t count) override {
    Timed timed(gPageTicks);
    ++gPageReads;
    return TWin32File::Read(buffer, count);
  }
  std::int32_t Write(const void *buffer, std::int32_t count) override {
    Timed timed(gPageTicks);
    ++gPageWrites;
    return TWin32File::Write(buffer, count);
  }
  std::uint32_t Seek(std::uint32_t low, std::int32_t high, std::uint16_t origin) override {
    Timed timed(gPageTicks);
    return TWin32File::Seek(low, high, origin);
  }
  void SetSize(std::uint32_t low, std::uint32_t high) override {
    Timed timed(gPageTicks);
    TWin32File::SetSize(low, high);
  }
};

void TimedDispatch() {
  Timed timed(gDispatchTicks);
  Application().ProcessMessages();
}

double Seconds(std::int64_t ticks) { return double(ticks) / double(gFrequency.QuadPart); }

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: AnalyzeProfile LATER_LOG BASELINE_LOG\n");
    return 2;
  }
  QueryPerformanceFrequency(&gFrequency);
  StartPrivateHeap();
  StartNodeHeap();
  int status = 0;
  try {
    TStringList lines;
    TAnalyzeHooks hooks;
    hooks.indexFileClass = Win32FileClass<TTimedFile>();
    hooks.dispatch = &TimedDispatch;
    const std::int64_t start = Now();
    AnalyzeMemoryWith(argv[1], argv[2], lines, hooks);
    const std::int64_t total = Now() - start;
    std::printf("%.3f %.3f %.3f %lld %lld %d\n", Seconds(total), Seconds(gDispatchTicks),
                Seconds(gPageTicks), static_cast<long long>(gPageReads),
                static_cast<long long>(gPageWrites), lines.Count());
  } catch (const Exception &e) {
    std::fprintf(stderr, "error: %s\n", e.Message().c_str());
    status = 2;
  }
  StopNodeHeap();
  StopPrivateHeap();
  return status;
}
