// The guard of CallHost is the kit's frame-based guard (kestrin_guard.h), with
// a filter by exception code. A handler on the thread's chain, unlike a
// vectored one, never sees an exception that the host catches inside its own
// code, nor one raised outside the guarded call. Also the dispatch scopes and
// the re-raise of a host's exception record.
#include "framework/HostCall.h"

#include "kestrin_guard.h"

namespace kestrin {

EHostException::EHostException(const EXCEPTION_RECORD &record) noexcept {
  KestrinCopyRecord(&record_, &record);
}

namespace {
// The system's raise of a whole record, address included; RaiseException
// would put its own address in.
using TRaiseRecord = LONG(NTAPI *)(EXCEPTION_RECORD *, CONTEXT *, BOOLEAN);

TRaiseRecord SystemRaise() {
  static const TRaiseRecord raise = reinterpret_cast<TRaiseRecord>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtRaiseException")));
  return raise;
}
} // namespace

void RaiseRecord(const EXCEPTION_RECORD &record) {
  EXCEPTION_RECORD copy = record;
  copy.ExceptionRecord = nullptr;
  copy.ExceptionFlags &= EXCEPTION_NONCONTINUABLE;
  if (const TRaiseRecord raise = SystemRaise()) {
    // The exception is raised as from here: a handler that continues it
    // resumes after the capture, where the flag says it is done.
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    volatile bool raised = false;
    RtlCaptureContext(&context);
    if (!raised) {
      raised = true;
      raise(&copy, &context, TRUE);
    }
    return;
  }
  RaiseException(copy.ExceptionCode, copy.ExceptionFlags, copy.NumberParameters,
                 copy.ExceptionInformation);
}

namespace {
SRWLOCK stepsLock = SRWLOCK_INIT;
TAbandonStep *newestStep = nullptr;
volatile LONG stepSequence = 0;
} // namespace

TAbandonStep::TAbandonStep(void (*undo)(void *), void *owner) noexcept
    : undo_(undo), owner_(owner), thread_(GetCurrentThreadId()) {
  AcquireSRWLockExclusive(&stepsLock);
  sequence_ = InterlockedIncrement(&stepSequence);
  next_ = newestStep;
  newestStep = this;
  ReleaseSRWLockExclusive(&stepsLock);
}

TAbandonStep::~TAbandonStep() {
  AcquireSRWLockExclusive(&stepsLock);
  if (listed_) {
    TAbandonStep **link = &newestStep;
    while (*link != this)
      link = &(*link)->next_;
    *link = next_;
  }
  ReleaseSRWLockExclusive(&stepsLock);
}

LONG TAbandonStep::Mark() noexcept { return InterlockedCompareExchange(&stepSequence, 0, 0); }

void TAbandonStep::AbandonSince(LONG mark) noexcept {
  const DWORD thread = GetCurrentThreadId();
  for (;;) {
    // The thread's newest step; the list is newest first.
    AcquireSRWLockExclusive(&stepsLock);
    TAbandonStep **link = &newestStep;
    while (*link != nullptr && (*link)->thread_ != thread)
      link = &(*link)->next_;
    TAbandonStep *step = *link;
    // Later than the mark, also once the sequence has wrapped.
    if (step != nullptr && static_cast<LONG>(static_cast<unsigned long>(step->sequence_) -
                                             static_cast<unsigned long>(mark)) > 0) {
      *link = step->next_;
      step->listed_ = false;
    } else {
      step = nullptr;
    }
    ReleaseSRWLockExclusive(&stepsLock);
    if (step == nullptr)
      return;
    step->undo_(step->owner_);
  }
}

namespace {
SRWLOCK scopesLock = SRWLOCK_INIT;
TDispatchScope *innermostScope = nullptr;
} // namespace

TDispatchScope::TDispatchScope() noexcept : thread_(GetCurrentThreadId()) {
  AcquireSRWLockExclusive(&scopesLock);
  next_ = innermostScope;
  innermostScope = this;
  ReleaseSRWLockExclusive(&scopesLock);
}

TDispatchScope::~TDispatchScope() { Unlink(); }

void TDispatchScope::Unlink() noexcept {
  AcquireSRWLockExclusive(&scopesLock);
  if (listed_) {
    TDispatchScope **link = &innermostScope;
    while (*link != this)
      link = &(*link)->next_;
    *link = next_;
    listed_ = false;
  }
  ReleaseSRWLockExclusive(&scopesLock);
}

TDispatchScope *TDispatchScope::Innermost() noexcept {
  const DWORD thread = GetCurrentThreadId();
  AcquireSRWLockShared(&scopesLock);
  TDispatchScope *scope = innermostScope;
  while (scope != nullptr && scope->thread_ != thread)
    scope = scope->next_;
  ReleaseSRWLockShared(&scopesLock);
  return scope;
}

bool TDispatchScope::KeepForThread(const EXCEPTION_RECORD &record) noexcept {
  TDispatchScope *scope = Innermost();
  if (scope == nullptr)
    return false;
  scope->Keep(record);
  return true;
}

void TDispatchScope::Keep(const EXCEPTION_RECORD &record) noexcept {
  if (kept_)
    return;
  record_ = record;
  kept_ = true;
}

void TDispatchScope::RaiseKept() {
  if (!kept_)
    return;
  kept_ = false;
  throw EHostException(record_);
}

namespace host_call {

namespace {

struct TCodeFilter {
  void (*run)(void *);
  void *context;
  DWORD onlyCode;
};

void RunFiltered(void *self) {
  static_cast<TCodeFilter *>(self)->run(static_cast<TCodeFilter *>(self)->context);
}

int TakesCode(const EXCEPTION_RECORD *record, void *self) {
  const DWORD onlyCode = static_cast<TCodeFilter *>(self)->onlyCode;
  const DWORD code = record->ExceptionCode;
  return onlyCode != 0 ? code == onlyCode : code != kMsvcCppCode;
}

} // namespace

bool RunGuarded(void (*run)(void *), void *context, DWORD onlyCode,
                EXCEPTION_RECORD &caught) noexcept {
  TCodeFilter filter{run, context, onlyCode};
  const KestrinGuardCall call = {&RunFiltered, &TakesCode, nullptr, &filter};
  return KestrinRunGuarded(&call, &caught) != 0;
}

} // namespace host_call

} // namespace kestrin
