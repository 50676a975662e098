// check_bench: the host kit's leak check (KestrinCheckEnd) on a heap of N
// live blocks, against the library on the whole logs, in one process and one
// run. After the baseline, 1% of the blocks are freed and 1% new ones (of
// another size) allocated; the check (later log, pairing, the library on what
// is left) is timed, then the library on the check's two logs whole, and the
// heap log alone (the floor every check pays). Prints
//   N check_s whole_s log_s report_lines same
// where "same" says whether the two reports are equal line for line.
//   check_bench [N]   (default 100000)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrin_check.h"
#include "kestrin_heaplog.h"

namespace {

double Seconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A report list that keeps the lines.
struct Lines {
  IKestrinLines header;
  std::vector<std::string> lines;
};

HRESULT __stdcall QueryInterface(IKestrinLines *, REFIID, void **object) {
  *object = nullptr;
  return E_NOINTERFACE;
}
ULONG __stdcall AddRef(IKestrinLines *) { return 1; }
ULONG __stdcall Release(IKestrinLines *) { return 1; }
std::vector<std::string> &Of(IKestrinLines *self) { return reinterpret_cast<Lines *>(self)->lines; }
HRESULT __stdcall GetCount(IKestrinLines *self, int *count) {
  *count = static_cast<int>(Of(self).size());
  return S_OK;
}
HRESULT __stdcall Add(IKestrinLines *self, const char *text, int length) {
  Of(self).emplace_back(text, static_cast<std::size_t>(length));
  return S_OK;
}
HRESULT __stdcall Insert(IKestrinLines *self, int index, const char *text, int length) {
  Of(self).insert(Of(self).begin() + index, std::string(text, static_cast<std::size_t>(length)));
  return S_OK;
}
HRESULT __stdcall Nothing(IKestrinLines *) { return S_OK; }
const IKestrinLinesVtbl kTable = {&QueryInterface, &AddRef,  &Release, &GetCount, &Add,
                                  &Insert,         &Nothing, &Nothing};

} // namespace

int main(int argc, char **argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100000;
  HANDLE heap = HeapCreate(0, 0, 0);
  std::vector<void *> blocks;
  for (long i = 0; i < n; ++i)
    blocks.push_back(HeapAlloc(heap, 0, 16));
  KestrinLeakCheck check;
  if (KestrinCheckBegin(&check, heap, nullptr) != ERROR_SUCCESS) {
    std::fprintf(stderr, "check_bench: cannot write the baseline\n");
    return 2;
  }
  check.KeepLogs = 1;
  for (long i = 0; i < n; i += 100)
    HeapFree(heap, 0, blocks[static_cast<std::size_t>(i)]);
  for (long i = 0; i < n / 100; ++i)
    HeapAlloc(heap, 0, 24);

  Lines checked = {{&kTable}, {}}, whole = {{&kTable}, {}};
  KestrinError error;
  double start = Seconds();
  const int result = KestrinCheckEnd(&check, &checked.header, nullptr, &error);
  const double checkSeconds = Seconds() - start;
  start = Seconds();
  const int wholeResult =
      KestrinTryAnalyzeMemory(check.LaterLog, check.BaselineLog, &whole.header, &error);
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
    std::fprintf(stderr, "check_bench: %s\n", error.Message);
    return 2;
  }
  std::printf("%ld %.3f %.3f %.4f %u %s\n", n, checkSeconds, wholeSeconds, logSeconds,
              static_cast<unsigned>(checked.lines.size()),
              checked.lines == whole.lines && result == wholeResult ? "yes" : "no");
  HeapDestroy(heap);
  return 0;
}
