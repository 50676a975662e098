// The guard of CallHost is the kit's frame-based guard (kestrin_guard.h), with
// a filter by exception code. A handler on the thread's chain, unlike a
// vectored one, never sees an exception that the host catches inside its own
// code, nor one raised outside the guarded call. Also the dispatch scopes and
// the re-raise of a host's exception record.
#include "framework/HostCall.h"

#include <cstddef>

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

// Fills Context with its caller's registers as they are at the call, and
// the caller's view of the return: Eip the return address, Esp as after the
// return. A thread given that context goes on as if the call had just
// returned, its callee-saved registers as the caller had them. The system's
// RtlCaptureContext cannot serve: on x86 it reads its caller's caller from
// the frame-pointer chain, which code built without frame pointers has not.
// Context must be zeroed; the offsets are checked against CONTEXT below.
extern "C" void __stdcall KestrinCaptureCallerContext(CONTEXT *context);

static_assert(offsetof(CONTEXT, SegGs) == 0x8c && offsetof(CONTEXT, SegFs) == 0x90 &&
                  offsetof(CONTEXT, SegEs) == 0x94 && offsetof(CONTEXT, SegDs) == 0x98 &&
                  offsetof(CONTEXT, Edi) == 0x9c && offsetof(CONTEXT, Esi) == 0xa0 &&
                  offsetof(CONTEXT, Ebx) == 0xa4 && offsetof(CONTEXT, Edx) == 0xa8 &&
                  offsetof(CONTEXT, Ecx) == 0xac && offsetof(CONTEXT, Eax) == 0xb0 &&
                  offsetof(CONTEXT, Ebp) == 0xb4 && offsetof(CONTEXT, Eip) == 0xb8 &&
                  offsetof(CONTEXT, SegCs) == 0xbc && offsetof(CONTEXT, EFlags) == 0xc0 &&
                  offsetof(CONTEXT, Esp) == 0xc4 && offsetof(CONTEXT, SegSs) == 0xc8,
              "the x86 CONTEXT layout the capture writes");
static_assert(CONTEXT_FULL == 0x10007, "control, integer and segment registers");

#if defined(_MSC_VER) && !defined(__clang__)
extern "C" __declspec(naked) void __stdcall KestrinCaptureCallerContext(CONTEXT *) {
  __asm {
    mov eax, [esp + 4]
    mov dword ptr [eax], 0x10007
    mov [eax + 0x8c], gs
    mov [eax + 0x90], fs
    mov [eax + 0x94], es
    mov [eax + 0x98], ds
    mov [eax + 0x9c], edi
    mov [eax + 0xa0], esi
    mov [eax + 0xa4], ebx
    mov [eax + 0xa8], edx
    mov [eax + 0xac], ecx
    mov [eax + 0xb4], ebp
    mov ecx, [esp]
    mov [eax + 0xb8], ecx
    mov [eax + 0xbc], cs
    pushfd
    pop dword ptr [eax + 0xc0]
    lea ecx, [esp + 8]
    mov [eax + 0xc4], ecx
    mov [eax + 0xc8], ss
    mov ecx, [eax + 0xac]
    ret 4
  }
}
#else
// The segment stores write the low word of a zeroed field.
__asm__(".text\n"
        ".globl _KestrinCaptureCallerContext@4\n"
        "_KestrinCaptureCallerContext@4:\n"
        "  movl 4(%esp), %eax\n"
        "  movl $0x10007, (%eax)\n"
        "  movw %gs, 0x8c(%eax)\n"
        "  movw %fs, 0x90(%eax)\n"
        "  movw %es, 0x94(%eax)\n"
        "  movw %ds, 0x98(%eax)\n"
        "  movl %edi, 0x9c(%eax)\n"
        "  movl %esi, 0xa0(%eax)\n"
        "  movl %ebx, 0xa4(%eax)\n"
        "  movl %edx, 0xa8(%eax)\n"
        "  movl %ecx, 0xac(%eax)\n"
        "  movl %ebp, 0xb4(%eax)\n"
        "  movl (%esp), %ecx\n"
        "  movl %ecx, 0xb8(%eax)\n"
        "  movw %cs, 0xbc(%eax)\n"
        "  pushfl\n"
        "  popl 0xc0(%eax)\n"
        "  leal 8(%esp), %ecx\n"
        "  movl %ecx, 0xc4(%eax)\n"
        "  movw %ss, 0xc8(%eax)\n"
        "  movl 0xac(%eax), %ecx\n"
        "  ret $4\n");
#endif

void RaiseRecord(const EXCEPTION_RECORD &record) {
  EXCEPTION_RECORD copy;
  KestrinCopyRecord(&copy, &record);
  copy.ExceptionFlags &= EXCEPTION_NONCONTINUABLE;
  if (const TRaiseRecord raise = SystemRaise()) {
    // The exception is raised as from here: a handler that continues it
    // resumes just after the capture, where the flag says it is done.
    CONTEXT context = {};
    volatile bool raised = false;
    KestrinCaptureCallerContext(&context);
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
