// Unloading and reloading the library many times in one process: every load
// creates the library's two private heaps and every unload destroys them,
// the exports work after each load, and nothing (TLS slots, handles of any
// type, heaps and their blocks, files, the fault guard of the memory reader)
// outlives an unload, after a describe, a comparison and failing ones (on
// the loading thread and on a thread that ends) in each cycle, with another
// instance of the library loaded beside.
#include <windows.h>

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "host/FaultHost.h"
#include "host/LeakCounters.h"
#include "support/foundation/ScratchDir.h"
#include "support/framework/StructuredGuard.h"
#include "support/host/KestrinHost.h"
#include "support/leakreport/LogFiles.h"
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

// Has the library raise an error to this thread; 1 when it did.
DWORD WINAPI RaiseOnce(void *parameter) {
  auto &kestrin = *static_cast<PrivateKestrin *>(parameter);
  return CatchKestrinError([&] { kestrin.AnalyzeMemory("", "", nullptr); }).has_value() ? 1 : 0;
}

// Runs Body(Parameter) on a new thread to its end; its exit code, or ~0u.
DWORD RunOnThread(LPTHREAD_START_ROUTINE body, void *parameter) {
  HANDLE thread = CreateThread(nullptr, 0, body, parameter, 0, nullptr);
  if (thread == nullptr)
    return ~0u;
  DWORD exitCode = ~0u;
  if (WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0)
    GetExitCodeThread(thread, &exitCode);
  CloseHandle(thread);
  return exitCode;
}

// The resources of a run of cycles, counted after cycle 1 (the first may
// leave what the system keeps once per process) and after the last: the
// blocks of every heap there was before the cycles (the C run-time's too,
// which the test's own objects share: counted at the same point of both
// cycles, with the same objects alive), handles by type and all the rest.
class CycleCounts {
public:
  CycleCounts(const std::string &folder, int cycles)
      : folder_(folder), cycles_(cycles), heaps_(ProcessHeaps()) {}

  void AfterCycle(int cycle) {
    if (cycle == 1) {
      settled_ = TakeCounts({}, folder_);
      settledHandles_ = HandlesByType();
      CountHeapsInto(heaps_, settled_);
    } else if (cycle == cycles_ - 1) {
      CountHeapsInto(heaps_, last_);
    }
  }

  // What grew from cycle 1 to the last, one item a line; empty when nothing
  // did. Counts all before a failure is reported: Wine's debug output opens
  // a named mutex of its own the first time.
  std::string Growth() {
    ResourceCounts now = TakeCounts({}, folder_);
    std::map<std::string, int> grown = HandlesByType();
    now.heapCount = last_.heapCount;
    std::copy(last_.heaps, last_.heaps + last_.heapCount, now.heaps);
    for (auto &[type, count] : settledHandles_)
      grown[type] -= count;
    std::string growth = CountChanges(settled_, now);
    for (const auto &[type, count] : grown)
      if (count != 0)
        growth += std::to_string(count) + " more handles of type " + type + "\n";
    return growth;
  }

private:
  std::string folder_;
  int cycles_;
  std::vector<HANDLE> heaps_;
  ResourceCounts settled_, last_;
  std::map<std::string, int> settledHandles_;
};

TEST(Reload, EachUnloadTakesEverythingItsLoadAndItsCallsMade) {
  ScratchDir folder("KestrinReload");
  PrivateKestrin kestrin(folder.Path(), "reload");
  const HostStringRecord record;
  // More cycles than the system has TLS slots (1,088): one slot lost a
  // cycle would end in a load that fails.
  constexpr int kCycles = 1100;
  const std::string temp = folder.File("temp");
  ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
  TempFolderScope scope(temp);
  const std::string baseline = folder.File("baseline.log"), later = folder.File("later.log");
  WriteBytes(baseline, CrLfLines({EntryLine(0x10), EntryLine(0x20)}));
  WriteBytes(later, CrLfLines({EntryLine(0x20), EntryLine(0x30)}));
  const std::string missing = folder.File("missing.log");
  // Another instance stays loaded beside the copy that comes and goes.
  KestrinLibrary resident;
  ASSERT_TRUE(resident.Ok());
  // The process heap holds what the run-time keeps for each thread that met
  // an exception in the library, the C run-time's what its C++ run-time takes.
  CycleCounts counts(folder.Path(), kCycles);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_NO_FATAL_FAILURE(kestrin.Load());
    const std::vector<HANDLE> own = kestrin.Heaps();
    ASSERT_EQ(own.size(), 2u) << "the private heap and the node heap";
    ASSERT_EQ(Describe(kestrin, &record), "Ｓ\thello");
    ASSERT_EQ(Describe(kestrin, nullptr), "Ｘ");
    // A comparison with a report, and one that raises an error to the host.
    RecordingLines lines, failing;
    ASSERT_EQ(CompareThrough(kestrin.AnalyzeMemory, later, baseline, lines).result, 0);
    ASSERT_EQ(lines.Lines().size(), 6u) << "header, leak, gap, header, leftover, end";
    ASSERT_TRUE(CompareThrough(kestrin.AnalyzeMemory, later, missing, failing).error.has_value());
    // The same error on a thread that ends while the library stays loaded
    // (a system thread: the posix run-time of this test keeps records of
    // its own threads).
    ASSERT_EQ(RunOnThread(RaiseOnce, &kestrin), 1u);
    ASSERT_NO_FATAL_FAILURE(kestrin.Unload());
    const std::vector<HANDLE> left = ProcessHeaps();
    for (HANDLE heap : own)
      ASSERT_EQ(std::count(left.begin(), left.end(), heap), 0) << "heap " << heap << " survived";
    counts.AfterCycle(cycle);
  }
  EXPECT_EQ(counts.Growth(), "") << "after " << kCycles << " cycles";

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
// library may run at that thread's end, when its code is gone, and nothing
// of it stays.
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
  // No other instance of the library here: what its loads bring in (and
  // what that leaves) comes and goes with this one.
  constexpr int kRounds = 20;
  CycleCounts counts(folder.Path(), kRounds);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(RunOnThread(LoadRaiseUnload, &kestrin), 0u) << "round " << round;
    counts.AfterCycle(round);
  }
  EXPECT_EQ(counts.Growth(), "") << "after " << kRounds << " rounds";
}

} // namespace
} // namespace kestrin_test
