// KestrinCompare: compares two allocation logs through Kestrin.dll and
// prints the report as UTF-8.
//   KestrinCompare LATER_LOG BASELINE_LOG
// The later log comes first, as in AnalyzeMemory. Exit code 0 when the logs
// agree, 1 when they differ, 2 on an error (the library's text on stderr).
#include <cstdio>

#include "tools/KestrinHostKit.h"

using namespace kestrin_host;

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: KestrinCompare LATER_LOG BASELINE_LOG\n");
    return 2;
  }
  KestrinLibrary kestrin;
  ExitOnKestrinError();
  ReportLines report;
  const bool same = kestrin.AnalyzeMemory(argv[1], argv[2], report.Interface()) != 0;
  for (const std::string &line : report.Lines())
    PrintLine(stdout, line);
  return same ? 0 : 1;
}
