// LibraryCompare: the benchmark's plain host of the library. It compares the
// two whole logs with one call and prints the report as HashCompare prints
// its own (in blocks, tools/console's BlockWriter), so that the two outputs
// compare byte for byte:
//   LibraryCompare LATER_LOG BASELINE_LOG
//       AnalyzeMemory through Kestrin.dll, as a host calls it;
//   LibraryCompare --no-dispatch LATER_LOG BASELINE_LOG
//       the same comparison linked in (AnalyzeMemoryWith) with a per-line
//       dispatch that does nothing: the engine's own cost.
// On stderr: "analyze SECONDS", the time of the call alone.
// Exit 0 the logs agree, 1 they differ, 2 an error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree/BtIdxNodeHeap.h"
#include "leakreport/KestrinAnalyze.h"
#include "tools/console/ConsoleHost.h"
#include "tools/console/ConsoleOutput.h"
#include "win32file/VonkWinHeap.h"

namespace {

void NoDispatch() {}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
}

// Through the library's export, as every host calls it.
bool ThroughTheLibrary(const char *later, const char *baseline, std::vector<std::string> &report,
                       double &seconds) {
  kestrin_console::ExitOnKestrinError();
  kestrin_console::KestrinLibrary library;
  kestrin_console::ReportLines lines;
  LARGE_INTEGER start, stop;
  QueryPerformanceCounter(&start);
  const bool same = library.AnalyzeMemory(later, baseline, lines.Interface()) != 0;
  QueryPerformanceCounter(&stop);
  seconds = Seconds(start, stop);
  report = lines.Lines();
  return same;
}

// The same comparison linked in, its dispatch empty.
bool WithoutDispatch(const char *later, const char *baseline, std::vector<std::string> &report,
                     double &seconds) {
  using namespace kestrin;
  StartPrivateHeap();
  StartNodeHeap();
  bool same = false;
  try {
    TStringList lines;
    TAnalyzeHooks hooks;
    hooks.dispatch = &NoDispatch;
    LARGE_INTEGER start, stop;
    QueryPerformanceCounter(&start);
    same = AnalyzeMemoryWith(later, baseline, lines, hooks);
    QueryPerformanceCounter(&stop);
    seconds = Seconds(start, stop);
    for (int i = 0; i < lines.Count(); ++i)
      report.push_back(lines[i]);
  } catch (const Exception &e) {
    std::fprintf(stderr, "LibraryCompare: %s\n", e.Message().c_str());
    std::exit(2);
  }
  StopNodeHeap();
  StopPrivateHeap();
  return same;
}

} // namespace

int main(int argc, char **argv) {
  const bool noDispatch = argc == 4 && std::strcmp(argv[1], "--no-dispatch") == 0;
  if (argc != 3 && !noDispatch) {
    std::fprintf(stderr, "usage: LibraryCompare [--no-dispatch] LATER_LOG BASELINE_LOG\n");
    return 2;
  }
  const char *later = argv[argc - 2];
  const char *baseline = argv[argc - 1];
  std::vector<std::string> report;
  double seconds = 0;
  const bool same = noDispatch ? WithoutDispatch(later, baseline, report, seconds)
                               : ThroughTheLibrary(later, baseline, report, seconds);
  kestrin_console::BlockWriter out(GetStdHandle(STD_OUTPUT_HANDLE));
  for (const std::string &line : report)
    out.Line(line);
  if (out.Flush() != ERROR_SUCCESS) {
    std::fprintf(stderr, "LibraryCompare: cannot write the report\n");
    return 2;
  }
  std::fprintf(stderr, "analyze %.3f\n", seconds);
  return same ? 0 : 1;
}
