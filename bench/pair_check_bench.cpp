// pair_check_bench: the host kit's leak check (KestrinCheckEnd) on a heap of N
// live blocks, against the library on the whole logs, in one process and one
// run. After the baseline, 1% of the blocks are freed and 1% new ones (of
// another size) allocated; the check (later log, pairing, the library on what
// is left) is timed, then the library on the check's two logs whole, and the
// heap log alone (the floor every check pays). Prints
//   N check_s whole_s log_s report_lines same
// where "same" says whether the two reports are equal line for line.
//   pair_check_bench [N]   (default 100000)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrin_check.h"
#include "kestrin_heaplog.h"
#include "kestrin_lines.h"

namespace {

double Seconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The lines of a report list, as strings.
std::vector<std::string> LinesOf(const KestrinLines &list) {
  std::vector<std::string> lines;
  for (int i = 0; i < KestrinLinesCount(&list); ++i) {
    int length = 0;
    const char *text = KestrinLinesGet(&list, i, &length);
    lines.emplace_back(text, static_cast<std::size_t>(length));
  }
  return lines;
}

} // namespace

int main(int argc, char **argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100000;
  HANDLE heap = HeapCreate(0, 0, 0);
  std::vector<void *> blocks;
  for (long i = 0; i < n; ++i)
    blocks.push_back(HeapAlloc(heap, 0, 16));
  KestrinLeakCheck check;
  const KestrinCheckOptions options = {1, nullptr, 0};
  if (KestrinCheckBegin(&check, heap, nullptr, &options) != ERROR_SUCCESS) {
    std::fprintf(stderr, "pair_check_bench: cannot write the baseline\n");
    return 2;
  }
  for (long i = 0; i < n; i += 100)
    HeapFree(heap, 0, blocks[static_cast<std::size_t>(i)]);
  for (long i = 0; i < n / 100; ++i)
    HeapAlloc(heap, 0, 24);

  KestrinLines checked, whole;
  KestrinLinesInit(&checked);
  KestrinLinesInit(&whole);
  KestrinError error;
  double start = Seconds();
  const int result = KestrinCheckEnd(&check, &checked.Interface, nullptr, &error);
  const double checkSeconds = Seconds() - start;
  start = Seconds();
  const int wholeResult =
      KestrinTryAnalyzeMemory(check.LaterLog, check.BaselineLog, &whole.Interface, &error);
  const double wholeSeconds = Seconds() - start;
  char logName[MAX_PATH + 16];
  std::snprintf(logName, sizeof logName, "%s.again", check.LaterLog);
  start = Seconds();
  KestrinWriteHeapLog(heap, logName);
  const double logSeconds = Seconds() - start;
  DeleteFileA(logName);
  DeleteFileA(check.LaterLog);
  DeleteFileA(check.BaselineLog);
  if (result < 0 || wholeResult < 0) {
    std::fprintf(stderr, "pair_check_bench: %s\n", error.Message);
    return 2;
  }
  std::printf("%ld %.3f %.3f %.4f %u %s\n", n, checkSeconds, wholeSeconds, logSeconds,
              static_cast<unsigned>(KestrinLinesCount(&checked)),
              LinesOf(checked) == LinesOf(whole) && result == wholeResult ? "yes" : "no");
  KestrinLinesFree(&checked);
  KestrinLinesFree(&whole);
  HeapDestroy(heap);
  return 0;
}
