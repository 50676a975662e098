// The three exports of Kestrin.dll. Each takes the host's arguments as the
// host interface (kestrin.h) gives them, runs the call behind a GuardExport,
// and never lets a C++ exception reach the host.
#include <algorithm>
#include <cstring>

#include "kestrin.h"
#include "leakreport/ExportBoundary.h"
#include "leakreport/HostLines.h"
#include "leakreport/KestrinFrm.h"

using namespace kestrin;

namespace {
// A host's file name: a NUL-terminated ANSI string; null is an empty name.
std::string HostText(const char *text) { return text ? std::string(text) : std::string(); }
} // namespace

extern "C" int __stdcall GetMemoryDesc(const void *Address, char *Buffer, int BufferSize) {
  return GuardExport([&]() -> int {
    const std::string desc = DescribeBlock(Address);
    if (Buffer != nullptr) {
      const size_t room = BufferSize > 0 ? static_cast<size_t>(BufferSize) : 0;
      const size_t count = std::min(room, desc.size());
      std::memcpy(Buffer, desc.data(), count);
      Buffer[count] = '\0';
    }
    return static_cast<int>(desc.size());
  });
}

extern "C" unsigned char __stdcall AnalyzeMemory(const char *LaterLog, const char *BaselineLog,
                                                 IKestrinLines *Lines) {
  return GuardExport([&]() -> unsigned char {
    // A null list is refused here, before any file is opened.
    THostLines lines(Lines);
    return AnalyzeMemory(HostText(LaterLog), HostText(BaselineLog), lines) ? 1 : 0;
  });
}

extern "C" unsigned char __stdcall AnalyzeMemoryAndShow(const char *LaterLog,
                                                        const char *BaselineLog, HWND OwnerWnd) {
  return GuardExport([&]() -> unsigned char {
    return AnalyzeMemoryAndShow(HostText(LaterLog), HostText(BaselineLog), OwnerWnd) ? 1 : 0;
  });
}
