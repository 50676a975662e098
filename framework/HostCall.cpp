// The guard of CallHost: an exception registration record on the calling
// thread's chain (the chain head is the first word of the thread's
// information block), pushed for the host call and popped after it. Its
// handler acts in the search pass only, for an exception that no frame of the
// host code has handled: it copies the record, unwinds every frame above the
// guard (so the host's termination handlers run, and the dispatcher's own
// frames go), then jumps back to the guard's setjmp point. A handler on the
// chain, unlike a vectored one, never sees an exception that the host catches
// inside its own code, nor one raised outside the guarded call.
#include "framework/HostCall.h"

#include <csetjmp>
#include <cstring>

namespace kestrin {

EHostException::EHostException(const EXCEPTION_RECORD &record) noexcept : record_(record) {
  record_.ExceptionRecord = nullptr;
  if (record_.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
    record_.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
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
SRWLOCK scopesLock = SRWLOCK_INIT;
TDispatchScope *innermostScope = nullptr;
} // namespace

TDispatchScope::TDispatchScope() noexcept : thread_(GetCurrentThreadId()) {
  AcquireSRWLockExclusive(&scopesLock);
  next_ = innermostScope;
  innermostScope = this;
  ReleaseSRWLockExclusive(&scopesLock);
}

TDispatchScope::~TDispatchScope() {
  AcquireSRWLockExclusive(&scopesLock);
  TDispatchScope **link = &innermostScope;
  while (*link != this)
    link = &(*link)->next_;
  *link = next_;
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

// The registration record must come first: the system hands the handler the
// record's address as the establisher frame, which is then this whole guard.
struct TGuardFrame {
  EXCEPTION_REGISTRATION_RECORD registration;
  DWORD onlyCode;
  std::jmp_buf resume;
  EXCEPTION_RECORD caught;
};

} // namespace

// GCC 12 takes the segment read of NtCurrentTeb for a read of address 0x18
// and warns of an array bound; the read is the system's own inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
NT_TIB *ThreadBlock() noexcept { return reinterpret_cast<NT_TIB *>(NtCurrentTeb()); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

EXCEPTION_DISPOSITION NTAPI GuardHandler(EXCEPTION_RECORD *record, void *frame, CONTEXT *, void *) {
  // Unwinding (this guard's own or an outer frame's): nothing to release here.
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
    return ExceptionContinueSearch;
  auto *guard = static_cast<TGuardFrame *>(frame);
  const DWORD code = record->ExceptionCode;
  if (guard->onlyCode != 0 ? code != guard->onlyCode : code == kMsvcCppCode)
    return ExceptionContinueSearch;
  std::memcpy(&guard->caught, record, sizeof guard->caught);
  // Every frame above the guard is told to unwind and leaves the chain; the
  // guard's record is the chain's head afterwards.
  RtlUnwind(frame, nullptr, record, nullptr);
  std::longjmp(guard->resume, 1);
}

// The part between setjmp and longjmp holds no object with a destructor.
bool RunArmed(TGuardFrame &guard, void (*run)(void *), void *context) noexcept {
  NT_TIB *volatile tib = ThreadBlock();
  guard.registration.Next = tib->ExceptionList;
  guard.registration.Handler = &GuardHandler;
  tib->ExceptionList = &guard.registration;
  if (setjmp(guard.resume) != 0) {
    tib->ExceptionList = guard.registration.Next;
    return false;
  }
  run(context);
  tib->ExceptionList = guard.registration.Next;
  return true;
}

} // namespace

bool RunGuarded(void (*run)(void *), void *context, DWORD onlyCode,
                EXCEPTION_RECORD &caught) noexcept {
  TGuardFrame guard;
  guard.onlyCode = onlyCode;
  if (RunArmed(guard, run, context))
    return true;
  std::memcpy(&caught, &guard.caught, sizeof caught);
  return false;
}

} // namespace host_call

} // namespace kestrin
