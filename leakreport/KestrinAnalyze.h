// The comparison of two allocation logs with its two costly collaborators
// made replaceable, so that a benchmark can measure them on the real code
// path: the file class of the temporary index (page input and output) and the
// per-line dispatch of the thread's messages. AnalyzeMemory (KestrinFrm.h)
// is this with the defaults.
#pragma once

#include <string>

#include "framework/Classes.h"
#include "win32file/VonkWin.h"

namespace kestrin {

struct TAnalyzeHooks {
  // The class of the index's file object; null keeps the index's own.
  TWin32FileClass indexFileClass = nullptr;
  // Called once per log line in both passes; null dispatches the thread's
  // pending messages (Application().ProcessMessages()).
  void (*dispatch)() = nullptr;
};

// AnalyzeMemory with Hooks; the same contract and the same report.
bool AnalyzeMemoryWith(const std::string &laterLog, const std::string &baselineLog, TStrings &lines,
                       const TAnalyzeHooks &hooks);

} // namespace kestrin
