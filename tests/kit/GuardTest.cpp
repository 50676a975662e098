// The kit's guard (kestrin_guard.h) in a MinGW C++ host, with the ways out
// of Run that the header allows and that pass it by other means than the
// exception chain: a C++ exception thrown through the guard, and stack
// overflows taken on one thread again and again, also when the library
// takes the overflow in a report list and raises it again. After each the
// host raises and continues a structured exception of its own: the frame
// that continues it is below the guard's on the chain, so a record left on
// the chain in a freed frame would be dispatched to first.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kestrin_call.h"
#include "kestrin_guard.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/RecordingLines.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::CrLfLines;
using kestrin_test::RecordingLines;
using kestrin_test::ScratchDir;
using kestrin_test::WriteBytes;

namespace {

constexpr DWORD kOwnCode = 0xE04F574E;

EXCEPTION_REGISTRATION_RECORD *ChainHead() { return KestrinThreadBlock()->ExceptionList; }

// A host's own frame that continues every exception of kOwnCode, as a
// __except (EXCEPTION_CONTINUE_EXECUTION) would; registered for the life of
// the object, which must live in the frame that makes it.
class ContinuingFrame {
public:
  ContinuingFrame() {
    record_.Handler = &Handler;
    record_.Next = ChainHead();
    KestrinThreadBlock()->ExceptionList = &record_;
  }
  ~ContinuingFrame() { KestrinThreadBlock()->ExceptionList = record_.Next; }
  ContinuingFrame(const ContinuingFrame &) = delete;
  ContinuingFrame &operator=(const ContinuingFrame &) = delete;

private:
  static EXCEPTION_DISPOSITION NTAPI Handler(EXCEPTION_RECORD *record, void *, CONTEXT *, void *) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) == 0 &&
        record->ExceptionCode == kOwnCode)
      return ExceptionContinueExecution;
    return ExceptionContinueSearch;
  }
  EXCEPTION_REGISTRATION_RECORD record_;
};

// Overwrites the stack below the caller, where freed frames lay.
__attribute__((noinline)) void ScribbleStack() {
  volatile unsigned char bytes[16384];
  for (unsigned i = 0; i < sizeof bytes; ++i)
    bytes[i] = 0xCC;
}

// Raises kOwnCode, continuable; true once the frame below continued it.
bool RaiseOwnAndContinue() {
  volatile bool after = false;
  RaiseException(kOwnCode, 0, 0, nullptr);
  after = true;
  return after;
}

int TakeEverything(const EXCEPTION_RECORD *, void *) { return 1; }

struct Counted {
  int runs = 0, unwound = 0;
};

TEST(KitGuard, ACppExceptionThroughTheGuardTakesItsRecordOffTheChain) {
  ContinuingFrame host;
  EXCEPTION_REGISTRATION_RECORD *const head = ChainHead();
  Counted counted;
  const KestrinGuardCall call = {
      [](void *context) {
        ++static_cast<Counted *>(context)->runs;
        throw std::runtime_error("through the guard");
      },
      &TakeEverything, [](void *context) { ++static_cast<Counted *>(context)->unwound; }, &counted};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    try {
      KestrinRunGuarded(&call, nullptr);
      ADD_FAILURE() << "the exception did not come through";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "through the guard");
    }
    EXPECT_EQ(ChainHead(), head) << "the guard's record stays on the chain";
    EXPECT_EQ(counted.unwound, round + 1);
    ScribbleStack();
    EXPECT_TRUE(RaiseOwnAndContinue());
  }
  // The guard still takes a structured exception afterwards.
  const KestrinGuardCall raising = {[](void *) { RaiseException(kOwnCode + 1, 0, 0, nullptr); },
                                    &TakeEverything, nullptr, nullptr};
  EXCEPTION_RECORD caught = {};
  EXPECT_EQ(0, KestrinRunGuarded(&raising, &caught));
  EXPECT_EQ(caught.ExceptionCode, kOwnCode + 1);
  EXPECT_EQ(ChainHead(), head);
}

// ---- stack overflows --------------------------------------------------------

// Recurses until the stack overflows.
__attribute__((noinline)) int Deep(volatile const int *stop) {
  volatile char pad[512];
  pad[0] = 1;
  if (*stop != 0)
    return 0;
  return Deep(stop) + pad[0];
}

volatile int gNeverStop = 0;

void Overflow(void *) { Deep(&gNeverStop); }

int TakesOverflow(const EXCEPTION_RECORD *record, void *) {
  return record->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
}

// Nonzero when a guard page lies in the stack below the caller's frame.
__attribute__((noinline)) bool StackGuardArmed() {
  volatile char here = 0;
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(const_cast<char *>(&here), &region, sizeof region) == 0)
    return false;
  for (const char *at = static_cast<const char *>(region.AllocationBase);
       at < const_cast<const char *>(&here) && VirtualQuery(at, &region, sizeof region) != 0;
       at = static_cast<const char *>(region.BaseAddress) + region.RegionSize)
    if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD) != 0)
      return true;
  return false;
}

// What one thread of a small stack saw, overflow after overflow.
struct OverflowRun {
  void (*overflowOnce)(OverflowRun &);
  int overflows = 0;
  int armed = 0;
  int continued = 0;
  DWORD lastCode = 0;
};

DWORD WINAPI OverflowThread(void *context) {
  OverflowRun &run = *static_cast<OverflowRun *>(context);
  ContinuingFrame host;
  for (int round = 0; round < 4; ++round) {
    run.overflowOnce(run);
    run.armed += StackGuardArmed() ? 1 : 0;
    run.continued += RaiseOwnAndContinue() ? 1 : 0;
  }
  return 0;
}

// Runs OverflowOnce four times on a thread of a 256 KiB stack; the thread
// ends normally only when every overflow was raised and handled.
OverflowRun OverflowFourTimes(void (*overflowOnce)(OverflowRun &)) {
  OverflowRun run;
  run.overflowOnce = overflowOnce;
  HANDLE thread = CreateThread(nullptr, 256 * 1024, &OverflowThread, &run,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  EXPECT_NE(thread, nullptr);
  if (thread == nullptr)
    return run;
  WaitForSingleObject(thread, INFINITE);
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  EXPECT_EQ(code, 0u);
  return run;
}

void ExpectFourOverflowsTaken(const OverflowRun &run) {
  EXPECT_EQ(run.overflows, 4);
  EXPECT_EQ(run.lastCode, static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW));
  EXPECT_EQ(run.armed, 4) << "no guard page after an overflow";
  EXPECT_EQ(run.continued, 4);
}

TEST(KitGuard, AStackOverflowTakenLeavesTheStackGuardArmedForTheNextOne) {
  const OverflowRun run = OverflowFourTimes([](OverflowRun &r) {
    const KestrinGuardCall call = {&Overflow, &TakesOverflow, nullptr, nullptr};
    EXCEPTION_RECORD caught = {};
    if (KestrinRunGuarded(&call, &caught) == 0) {
      ++r.overflows;
      r.lastCode = caught.ExceptionCode;
    }
  });
  ExpectFourOverflowsTaken(run);
}

// The library takes an overflow in the host's report list (its host-call
// guard) and raises it again to the host once its clean-up has run; the
// host's guard takes it there, and the next overflow is raised again.
struct LeakLogs {
  ScratchDir dir{"KitGuardOverflow"};
  std::string baseline = dir.File("baseline.log"), later = dir.File("later.log");
  LeakLogs() {
    WriteBytes(baseline, CrLfLines({"00000010\t8"}));
    WriteBytes(later, CrLfLines({"00000010\t8", "00000020\t24"}));
  }
};

LeakLogs *gLeakLogs = nullptr;

void AnalyzeIntoList(void *lines) {
  KestrinError error;
  KestrinTryAnalyzeMemory(gLeakLogs->later.c_str(), gLeakLogs->baseline.c_str(),
                          static_cast<RecordingLines *>(lines)->Interface(), &error);
}

TEST(KitGuard, AnOverflowInAReportListRaisedAgainByTheLibraryLeavesTheGuardArmed) {
  LeakLogs logs;
  gLeakLogs = &logs;
  const OverflowRun run = OverflowFourTimes([](OverflowRun &r) {
    RecordingLines lines;
    lines.ActAt("Add", 1, [] { Deep(&gNeverStop); });
    const KestrinGuardCall call = {&AnalyzeIntoList, &TakesOverflow, nullptr, &lines};
    EXCEPTION_RECORD caught = {};
    if (KestrinRunGuarded(&call, &caught) == 0) {
      ++r.overflows;
      r.lastCode = caught.ExceptionCode;
    }
  });
  gLeakLogs = nullptr;
  ExpectFourOverflowsTaken(run);
}

} // namespace
