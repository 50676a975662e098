// CallHost and its helpers, with the host code raising directly: what the
// EHostException carries, that the host's own frames unwind and its own
// handlers keep working, that the thread's exception chain is as it was on
// every path, nesting, and what passes untouched; THostCleanup's steps and
// its one raise; AtCallbackEdge's way out.
#include "framework/HostCall.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrin_guard.h"
#include "support/framework/StructuredGuard.h"

using namespace kestrin;
using kestrin_test::CatchStructured;

namespace {

constexpr DWORD kHostCode = 0xE0484F53;
constexpr DWORD kMsvcCpp = 0xE06D7363;

void Raise(DWORD code, DWORD flags = 0) {
  const ULONG_PTR args[3] = {11, 22, 33};
  RaiseException(code, flags, 3, args);
}

void Fault() {
  const volatile int *volatile nowhere = reinterpret_cast<const volatile int *>(0x30);
  (void)*nowhere;
}

EXCEPTION_REGISTRATION_RECORD *ChainHead() { return KestrinThreadBlock()->ExceptionList; }

// The record of the EHostException that CallHost(Fn) raises; fails when none.
template <class Fn> EXCEPTION_RECORD HostRecordOf(Fn &&fn) {
  try {
    CallHost(fn);
  } catch (const EHostException &e) {
    return e.Record();
  }
  ADD_FAILURE() << "no EHostException";
  return EXCEPTION_RECORD{};
}

// A frame of host code that does not handle the exception but is told when
// it is unwound, as a __finally block is. Like every registration record it
// lives in the frame that registers it, below the frames of its callers.
struct UnwindWitness {
  EXCEPTION_REGISTRATION_RECORD registration;
  int *unwinds;
  static EXCEPTION_DISPOSITION NTAPI Handler(EXCEPTION_RECORD *record, void *frame, CONTEXT *,
                                             void *) {
    if (record->ExceptionFlags & EXCEPTION_UNWINDING)
      ++*static_cast<UnwindWitness *>(frame)->unwinds;
    return ExceptionContinueSearch;
  }
};

// Raises Code from inside a witness frame; the frame is left by unwinding.
void RaiseInsideWitness(int &unwinds, DWORD code) {
  UnwindWitness witness{{}, &unwinds};
  NT_TIB *tib = KestrinThreadBlock();
  witness.registration.Next = tib->ExceptionList;
  witness.registration.Handler = &UnwindWitness::Handler;
  tib->ExceptionList = &witness.registration;
  Raise(code);
  tib->ExceptionList = witness.registration.Next;
}

} // namespace

TEST(HostCall, AnExceptionLeavingHostCodeComesBackAsEHostExceptionWithItsRecord) {
  struct Case {
    const char *what;
    void (*host)();
    DWORD code;
    DWORD flags;
    DWORD parameters;
    ULONG_PTR second;
  } cases[] = {
      {"a host code", [] { Raise(kHostCode); }, kHostCode, 0, 3, 22},
      {"non-continuable", [] { Raise(kHostCode, EXCEPTION_NONCONTINUABLE); }, kHostCode,
       EXCEPTION_NONCONTINUABLE, 3, 22},
      {"an access violation", Fault, EXCEPTION_ACCESS_VIOLATION, 0, 2, 0x30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXCEPTION_REGISTRATION_RECORD *const head = ChainHead();
    const EXCEPTION_RECORD record = HostRecordOf(c.host);
    EXPECT_EQ(ChainHead(), head) << "the exception chain is not as it was";
    EXPECT_EQ(record.ExceptionCode, c.code);
    EXPECT_EQ(record.ExceptionFlags & EXCEPTION_NONCONTINUABLE, c.flags);
    EXPECT_EQ(record.NumberParameters, c.parameters);
    EXPECT_EQ(record.ExceptionInformation[1], c.second);
    EXPECT_EQ(record.ExceptionRecord, nullptr);
  }
}

TEST(HostCall, TheHostsFramesUnwindAndWhatTheHostHandlesItselfNeverArrives) {
  int unwinds = 0;
  HostRecordOf([&] { RaiseInsideWitness(unwinds, kHostCode); });
  EXPECT_EQ(unwinds, 1) << "the host's frame was not unwound";

  EXCEPTION_REGISTRATION_RECORD *const head = ChainHead();
  bool handled = false;
  EXPECT_EQ(CallHost([&] {
              handled = CatchStructured(kHostCode, [] { Raise(kHostCode); }).has_value();
              return 7;
            }),
            7);
  EXPECT_TRUE(handled);
  EXPECT_EQ(ChainHead(), head);
}

TEST(HostCall, NestedGuardsEachTakeTheirOwnAndTheChainComesBackWhole) {
  EXCEPTION_REGISTRATION_RECORD *const head = ChainHead();
  int innerCaught = 0;
  // The inner guard takes the first raise; the outer one gets the inner
  // EHostException as a C++ exception through it, and a raise of its own.
  const EXCEPTION_RECORD record = HostRecordOf([&] {
    try {
      CallHost([] { Raise(kHostCode); });
    } catch (const EHostException &) {
      ++innerCaught;
    }
    CallHost([] { Raise(kHostCode + 1); });
  });
  EXPECT_EQ(innerCaught, 1);
  EXPECT_EQ(record.ExceptionCode, kHostCode + 1);
  EXPECT_EQ(ChainHead(), head);
}

TEST(HostCall, AnMsvcCppExceptionAndTheLibrarysOwnCppExceptionsPassUntouched) {
  EXCEPTION_REGISTRATION_RECORD *const head = ChainHead();
  const auto passed = CatchStructured(kMsvcCpp, [] { CallHost([] { Raise(kMsvcCpp); }); });
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->ExceptionInformation[2], 33u);
  EXPECT_EQ(ChainHead(), head);
  EXPECT_THROW(CallHost([] { throw std::runtime_error("ours"); }), std::runtime_error);
  EXPECT_EQ(ChainHead(), head);
}

TEST(HostCall, CleanupRunsEveryStepAndRaisesTheFirstHostExceptionOnlyWhenNothingElseLeaves) {
  int steps = 0;
  {
    THostCleanup cleanup;
    cleanup.Run([&] {
      ++steps;
      Raise(kHostCode);
    });
    cleanup.Run([&] {
      ++steps;
      Raise(kHostCode + 1);
    });
    cleanup.Run([&] { ++steps; });
    try {
      cleanup.Finish();
      ADD_FAILURE() << "Finish raised nothing";
    } catch (const EHostException &e) {
      EXPECT_EQ(e.Record().ExceptionCode, kHostCode) << "the first one";
    }
    cleanup.Finish(); // raised once only
  }
  EXPECT_EQ(steps, 3);

  // An owner destroyed by another exception's unwinding lets that one go on.
  struct Owner {
    THostCleanup cleanup;
    ~Owner() noexcept(false) {
      cleanup.Run([] { Raise(kHostCode); });
      cleanup.Finish();
    }
  };
  try {
    Owner owner;
    throw std::runtime_error("first");
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

TEST(HostCall, AtCallbackEdgeRaisesAHostsExceptionAgainAndHandsOthersToOnError) {
  const auto raised = CatchStructured(kHostCode, [] {
    AtCallbackEdge([] { CallHost([] { Raise(kHostCode); }); },
                   [] { ADD_FAILURE() << "a host's exception is not an error"; });
  });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->NumberParameters, 3u);
  EXPECT_EQ(raised->ExceptionInformation[0], 11u);
  int errors = 0;
  AtCallbackEdge([] { throw std::runtime_error("ours"); }, [&] { ++errors; });
  EXPECT_EQ(errors, 1);

  // With a dispatch scope of the thread, the scope keeps the first one.
  TDispatchScope scope;
  AtCallbackEdge([] { CallHost([] { Raise(kHostCode + 3); }); }, [] {});
  AtCallbackEdge([] { CallHost([] { Raise(kHostCode + 4); }); }, [] {});
  ASSERT_TRUE(scope.Kept());
  try {
    scope.RaiseKept();
    ADD_FAILURE() << "nothing kept";
  } catch (const EHostException &e) {
    EXPECT_EQ(e.Record().ExceptionCode, kHostCode + 3);
  }
  EXPECT_FALSE(scope.Kept());
}

namespace {
// Continues every exception of kHostCode + 2 and notes its address.
void *gContinuedAt = nullptr;
LONG CALLBACK ContinueHandler(EXCEPTION_POINTERS *info) {
  if (info->ExceptionRecord->ExceptionCode != kHostCode + 2)
    return EXCEPTION_CONTINUE_SEARCH;
  gContinuedAt = info->ExceptionRecord->ExceptionAddress;
  return EXCEPTION_CONTINUE_EXECUTION;
}
} // namespace

// Keeps values of its own in registers across a raise that a handler
// continues: they must be what they were, as after any call.
__attribute__((noinline)) unsigned KeepAcrossRaise(const EXCEPTION_RECORD &record,
                                                   unsigned a, unsigned b, unsigned c) {
  const unsigned x = a * 3 + b, y = b * 5 + c, z = c * 7 + a, w = a ^ b ^ c;
  RaiseRecord(record);
  return x * 11 + y * 13 + z * 17 + w * 19 + a + b + c;
}

TEST(HostCall, ARecordRaisedAgainKeepsItsAddressAndReturnsWhenContinued) {
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kHostCode + 2;
  record.ExceptionAddress = reinterpret_cast<void *>(0x12345678);
  record.NumberParameters = 1;
  record.ExceptionInformation[0] = 5;
  const auto caught = CatchStructured(kHostCode + 2, [&] { RaiseRecord(record); });
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->ExceptionAddress, record.ExceptionAddress);
  EXPECT_EQ(caught->ExceptionInformation[0], 5u);

  PVOID handler = AddVectoredExceptionHandler(1, ContinueHandler);
  ASSERT_NE(handler, nullptr);
  int after = 0;
  RaiseRecord(record);
  ++after;
  RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(after, 1) << "raised once, continued once";
  EXPECT_EQ(gContinuedAt, record.ExceptionAddress);

  // Continued inside optimised code that holds its values in registers.
  volatile unsigned a = 0x1234, b = 0x5678, c = 0x9abc;
  const unsigned expected = (a * 3 + b) * 11 + (b * 5 + c) * 13 + (c * 7 + a) * 17 +
                            (a ^ b ^ c) * 19 + a + b + c;
  handler = AddVectoredExceptionHandler(1, ContinueHandler);
  ASSERT_NE(handler, nullptr);
  unsigned kept[3];
  for (unsigned &value : kept)
    value = KeepAcrossRaise(record, a, b, c);
  RemoveVectoredExceptionHandler(handler);
  for (unsigned value : kept)
    EXPECT_EQ(value, expected);
}
