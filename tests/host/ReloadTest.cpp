// Unloading and reloading the library many times in one process: every load
// creates the library's two private heaps and every unload destroys them,
// the exports work after each load, and nothing (handles, windows, the
// fault guard of the memory reader) outlives an unload.
#include <windows.h>

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "host/FaultHost.h"
#include "host/LeakCounters.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/KestrinHost.h"
#include "support/leakreport/LogFiles.h"
#include "support/framework/StructuredGuard.h"
#include "support/win32file/TestFiles.h"

namespace kestrin_test {
namespace {

// A counted string record of the host's layout: count, length, text, zero.
struct HostStringRecord {
  int32_t refCount = 1;
  int32_t length = 5;
  char text[8] = "hello";
};

std::string Describe(PrivateKestrin &kestrin, const void *address) {
  char buffer[300] = {};
  const int length = kestrin.GetMemoryDesc(address, buffer, static_cast<int>(sizeof buffer - 1));
  return std::string(buffer, static_cast<size_t>(std::min<int>(length, sizeof buffer - 1)));
}

TEST(Reload, EachLoadMakesItsHeapsAndEachUnloadTakesThemAndEverythingElse) {
  ScratchDir folder("KestrinReload");
  PrivateKestrin kestrin(folder.Path(), "reload");
  const HostStringRecord record;
  constexpr int kCycles = 200;
  // Every tenth load also compares two logs, which uses both heaps.
  const std::string temp = folder.File("temp");
  ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
  TempFolderScope scope(temp);
  const std::string baseline = folder.File("baseline.log"), later = folder.File("later.log");
  WriteBytes(baseline, CrLfLines({EntryLine(0x10), EntryLine(0x20)}));
  WriteBytes(later, CrLfLines({EntryLine(0x20), EntryLine(0x30)}));

  ResourceCounts settled;
  std::map<std::string, int> settledHandles;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_NO_FATAL_FAILURE(kestrin.Load());
    const std::vector<HANDLE> heaps = kestrin.Heaps();
    ASSERT_EQ(heaps.size(), 2u) << "the private heap and the node heap";
    EXPECT_EQ(Describe(kestrin, &record), "Ｓ\thello");
    EXPECT_EQ(Describe(kestrin, nullptr), "Ｘ");
    if (cycle % 10 == 0) {
      RecordingLines lines;
      EXPECT_EQ(CompareThrough(kestrin.AnalyzeMemory, later, baseline, lines).result, 0);
      EXPECT_EQ(lines.Lines().size(), 6u) << "header, leak, gap, header, leftover, end";
    }
    ASSERT_NO_FATAL_FAILURE(kestrin.Unload());
    const std::vector<HANDLE> left = ProcessHeaps();
    for (HANDLE heap : heaps)
      EXPECT_EQ(std::count(left.begin(), left.end(), heap), 0) << "heap " << heap << " survived";
    // The first cycle may leave what the system keeps once per process.
    if (cycle == 0) {
      settled = TakeCounts({}, folder.Path());
      settledHandles = HandlesByType();
    }
  }
  ResourceCounts last = TakeCounts({}, folder.Path());
  // The static thread run-time linked into the library records the loading
  // thread (an event and a duplicate of the thread's handle) and never frees
  // that record at unload: at most one of each per load is the run-time's.
  // Wine's common controls keep one mutex of theirs for each time they are
  // loaded and unloaded with the library. Any other handle left behind is
  // the library's own.
  std::map<std::string, int> grown = HandlesByType();
  for (auto &[type, count] : settledHandles)
    grown[type] -= count;
  for (const auto &[type, count] : grown) {
    const int allowed = type == "Event" || type == "Thread" || type == "Mutant" ? kCycles - 1 : 0;
    EXPECT_LE(count, allowed) << count << " more handles of type " << type;
  }
  last.handles = settled.handles;
  EXPECT_EQ(CountChanges(settled, last), "");

  // Had an unload left the reader's vectored handler registered, the next
  // exception would run into unmapped code instead of reaching its handler.
  constexpr DWORD kProbeCode = 0xE0000042;
  const auto caught =
      CatchStructured(kProbeCode, [] { RaiseException(kProbeCode, 0, 0, nullptr); });
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->ExceptionCode, kProbeCode);
  volatile int *nowhere = nullptr;
  const auto fault = CatchStructured(EXCEPTION_ACCESS_VIOLATION, [&] { (void)*nowhere; });
  EXPECT_TRUE(fault.has_value());
}

// A thread that loads the library, has it raise an error (which leaves the
// error's texts with that thread), unloads it and then ends: nothing of the
// library may run at that thread's end, when its code is gone.
DWORD WINAPI LoadRaiseUnload(void *parameter) {
  auto &kestrin = *static_cast<PrivateKestrin *>(parameter);
  kestrin.Load();
  const auto error = CatchKestrinError([&] { kestrin.AnalyzeMemory("", "", nullptr); });
  EXPECT_TRUE(error.has_value()) << "a null list is an error";
  kestrin.Unload();
  return 0;
}

TEST(Reload, AThreadThatRaisedEndsCleanlyAfterTheUnload) {
  ScratchDir folder("KestrinReloadThread");
  PrivateKestrin kestrin(folder.Path(), "thread");
  for (int round = 0; round < 20; ++round) {
    HANDLE thread = CreateThread(nullptr, 0, LoadRaiseUnload, &kestrin, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    ASSERT_EQ(exitCode, 0u) << "round " << round;
  }
}

} // namespace
} // namespace kestrin_test
