/*
 * kestrin_guard.c - KestrinRunGuarded of kestrin_guard.h.
 *
 * With MSVC the guard is __try/__except around __try/__finally. Elsewhere
 * (GCC, Clang on MinGW) it is the same thing by hand: an
 * EXCEPTION_REGISTRATION_RECORD pushed on the thread's chain (the first word
 * of the thread's information block) for the duration of the call, and a
 * resume point taken with __builtin_setjmp. In the search pass the handler
 * asks the filter; when it takes the exception, the handler copies the
 * record, lets RtlUnwind call the unwind handlers of every frame registered
 * above it (the system's dispatcher frame among them) and leave the chain at
 * the guard's record, then jumps to the resume point, which takes the record
 * off. Only a frame handler may leave by a jump, and only after RtlUnwind:
 * the system then holds nothing of the dispatch any more. (A vectored
 * handler left by a jump stays counted as busy, and its entry is never
 * freed.) Called for an unwind that goes past the guard, the handler tells
 * Unwound and lets the unwind go on. A C++ exception of GCC or Clang is not
 * dispatched through the chain: a cleanup of the guard's frame (compiled
 * with -fexceptions) takes the record off as that exception passes. After a
 * stack overflow is taken, the thread's stack guard is armed again.
 * (Kestrin's own build is MinGW: the MSVC branch is compiled by hosts only.)
 */
#include "kestrin_guard.h"

#if !defined(_M_IX86) && !defined(__i386__)
#error "Kestrin.dll is a 32-bit x86 library: build its hosts for x86"
#endif

void KestrinCopyRecord(EXCEPTION_RECORD *target, const EXCEPTION_RECORD *record) {
  if (target == NULL)
    return;
  *target = *record;
  target->ExceptionRecord = NULL;
  if (target->NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
    target->NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
}

/* GCC 12 takes the segment read of NtCurrentTeb for a read of address 0x18
   and warns of an array bound; the read is the system's own inline. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
NT_TIB *KestrinThreadBlock(void) { return (NT_TIB *)NtCurrentTeb(); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

typedef BOOL(WINAPI *StackGuaranteeFn)(PULONG);

/* What _resetstkoflw does once a stack overflow has been handled and the
   stack unwound: the system moved the guard page down as the stack grew,
   and raised the overflow with the last pages left unguarded (the overflow
   handlers ran there), so nothing would tell of the next one. The pages
   just below the caller's frame become the guard again: as many as the
   thread's stack guarantee (SetThreadStackGuarantee, looked up so that the
   kit builds for any Windows version) and one more, two at least. From
   there the system moves the guard down again, page by page, and raises
   the next overflow where it raised the first. Not when the pages would
   lie in the stack's lowest page. */
static void ArmStackGuardAgain(void) {
  volatile BYTE here = 0; /* its address: the stack as it is now */
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const FARPROC found = kernel != NULL ? GetProcAddress(kernel, "SetThreadStackGuarantee") : NULL;
  MEMORY_BASIC_INFORMATION region;
  SYSTEM_INFO system;
  ULONG guarantee = 0;
  ULONG_PTR page, size, guard;
  DWORD previous;
  if (VirtualQuery((const void *)&here, &region, sizeof region) == 0)
    return;
  GetSystemInfo(&system);
  page = system.dwPageSize;
  size = 0;
  if (found != NULL && ((StackGuaranteeFn)(void *)found)(&guarantee) && guarantee != 0)
    size = ((guarantee + page - 1) & ~(page - 1)) + page;
  if (size < 2 * page)
    size = 2 * page;
  guard = ((ULONG_PTR)&here & ~(page - 1)) - size;
  if (guard > (ULONG_PTR)&here || guard < (ULONG_PTR)region.AllocationBase + page)
    return;
  if (VirtualAlloc((void *)guard, size, MEM_COMMIT, PAGE_READWRITE) != NULL)
    VirtualProtect((void *)guard, size, PAGE_READWRITE | PAGE_GUARD, &previous);
}

#if defined(_MSC_VER)

static int Filter(const EXCEPTION_POINTERS *pointers, const KestrinGuardCall *call,
                  EXCEPTION_RECORD *caught, volatile int *taken, volatile DWORD *code) {
  if (call->Filter == NULL || !call->Filter(pointers->ExceptionRecord, call->Context))
    return EXCEPTION_CONTINUE_SEARCH;
  KestrinCopyRecord(caught, pointers->ExceptionRecord);
  *code = pointers->ExceptionRecord->ExceptionCode;
  *taken = 1;
  return EXCEPTION_EXECUTE_HANDLER;
}

int KestrinRunGuarded(const KestrinGuardCall *call, EXCEPTION_RECORD *caught) {
  volatile int taken = 0;
  volatile DWORD code = 0;
  __try {
    __try {
      call->Run(call->Context);
    } __finally {
      if (AbnormalTermination() && !taken && call->Unwound != NULL)
        call->Unwound(call->Context);
    }
  } __except (Filter(GetExceptionInformation(), call, caught, &taken, &code)) {
    if (code == EXCEPTION_STACK_OVERFLOW)
      ArmStackGuardAgain();
    return 0;
  }
  return 1;
}

#else

/* The guard's cleanup below runs during a C++ exception's unwinding only
   when this file is compiled with exceptions (-fexceptions: then it needs
   GCC's unwinder, libgcc_eh, which every C++ program links anyway).
   Compiled without, the guard is for programs without C++ exceptions. */
#if defined(__EXCEPTIONS)
#define KESTRIN_GUARD_CLEANUP __attribute__((cleanup(LeaveGuard)))
#else
#define KESTRIN_GUARD_CLEANUP
#endif

/* The registration record first: the system hands its address to the
   handler as the establisher frame, which is then this whole guard. */
typedef struct KestrinGuardFrame {
  EXCEPTION_REGISTRATION_RECORD Registration;
  void *Resume[5]; /* __builtin_setjmp's buffer */
  const KestrinGuardCall *Call;
  EXCEPTION_RECORD *Caught;
  DWORD Taken; /* the code of the exception taken */
  int OnChain; /* the registration is on the thread's chain */
} KestrinGuardFrame;

static EXCEPTION_DISPOSITION NTAPI GuardHandler(struct _EXCEPTION_RECORD *record, PVOID frame,
                                                struct _CONTEXT *context, PVOID dispatcher) {
  KestrinGuardFrame *guard = (KestrinGuardFrame *)frame;
  const KestrinGuardCall *call = guard->Call;
  (void)context;
  (void)dispatcher;
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
    /* Someone outside unwinds past the guard: the guard's own unwind
       (RtlUnwind to this frame) never calls this handler. */
    if (call->Unwound != NULL)
      call->Unwound(call->Context);
    return ExceptionContinueSearch;
  }
  if (call->Filter == NULL || !call->Filter(record, call->Context))
    return ExceptionContinueSearch;
  KestrinCopyRecord(guard->Caught, record);
  guard->Taken = record->ExceptionCode;
  /* Every frame above the guard is told to unwind and leaves the chain. */
  RtlUnwind(frame, NULL, record, NULL);
  __builtin_longjmp(guard->Resume, 1);
}

/* Runs on every way out of KestrinRunGuarded's frame. A C++ exception of
   GCC or Clang leaving Run unwinds the frame with the registration still on
   the chain (that unwinding never looks at the chain): it comes off here.
   On the other ways out it is off already. */
#if defined(__EXCEPTIONS)
static void LeaveGuard(KestrinGuardFrame *guard) {
  if (!guard->OnChain)
    return;
  guard->OnChain = 0;
  KestrinThreadBlock()->ExceptionList = guard->Registration.Next;
  if (guard->Call->Unwound != NULL)
    guard->Call->Unwound(guard->Call->Context);
}
#endif

int KestrinRunGuarded(const KestrinGuardCall *call, EXCEPTION_RECORD *caught) {
  KestrinGuardFrame guard KESTRIN_GUARD_CLEANUP;
  volatile int completed = 0;
  NT_TIB *tib = KestrinThreadBlock();
  guard.Call = call;
  guard.Caught = caught;
  guard.Taken = 0;
  guard.Registration.Next = tib->ExceptionList;
  guard.Registration.Handler = GuardHandler;
  tib->ExceptionList = &guard.Registration;
  guard.OnChain = 1;
  if (__builtin_setjmp(guard.Resume) == 0) {
    call->Run(call->Context);
    completed = 1;
  }
  /* Reached either way; after the jump the chain ends at the guard's record. */
  KestrinThreadBlock()->ExceptionList = guard.Registration.Next;
  guard.OnChain = 0;
  if (!completed && guard.Taken == EXCEPTION_STACK_OVERFLOW)
    ArmStackGuardAgain();
  return completed;
}

#endif
