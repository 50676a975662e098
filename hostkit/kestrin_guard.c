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
 * Unwound and lets the unwind go on.
 * (Kestrin's own build is MinGW: the MSVC branch is compiled by hosts only.)
 */
#include "kestrin_guard.h"

#if !defined(_M_IX86) && !defined(__i386__)
#error "Kestrin.dll is a 32-bit x86 library: build its hosts for x86"
#endif

static void CopyRecord(EXCEPTION_RECORD *target, const EXCEPTION_RECORD *record) {
  if (target == NULL)
    return;
  *target = *record;
  target->ExceptionRecord = NULL;
  if (target->NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
    target->NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
}

#if defined(_MSC_VER)

static int Filter(const EXCEPTION_POINTERS *pointers, const KestrinGuardCall *call,
                  EXCEPTION_RECORD *caught, volatile int *taken) {
  if (call->Filter == NULL || !call->Filter(pointers->ExceptionRecord, call->Context))
    return EXCEPTION_CONTINUE_SEARCH;
  CopyRecord(caught, pointers->ExceptionRecord);
  *taken = 1;
  return EXCEPTION_EXECUTE_HANDLER;
}

int KestrinRunGuarded(const KestrinGuardCall *call, EXCEPTION_RECORD *caught) {
  volatile int taken = 0;
  __try {
    __try {
      call->Run(call->Context);
    } __finally {
      if (AbnormalTermination() && !taken && call->Unwound != NULL)
        call->Unwound(call->Context);
    }
  } __except (Filter(GetExceptionInformation(), call, caught, &taken)) {
    return 0;
  }
  return 1;
}

#else

/* The registration record first: the system hands its address to the
   handler as the establisher frame, which is then this whole guard. */
typedef struct KestrinGuardFrame {
  EXCEPTION_REGISTRATION_RECORD Registration;
  void *Resume[5]; /* __builtin_setjmp's buffer */
  const KestrinGuardCall *Call;
  EXCEPTION_RECORD *Caught;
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
  CopyRecord(guard->Caught, record);
  /* Every frame above the guard is told to unwind and leaves the chain. */
  RtlUnwind(frame, NULL, record, NULL);
  __builtin_longjmp(guard->Resume, 1);
}

/* GCC 12 takes the segment read of NtCurrentTeb for a read of address 0x18
   and warns of an array bound; the read is the system's own inline. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
static NT_TIB *ThreadBlock(void) { return (NT_TIB *)NtCurrentTeb(); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int KestrinRunGuarded(const KestrinGuardCall *call, EXCEPTION_RECORD *caught) {
  KestrinGuardFrame guard;
  volatile int completed = 0;
  NT_TIB *tib = ThreadBlock();
  guard.Call = call;
  guard.Caught = caught;
  guard.Registration.Next = tib->ExceptionList;
  guard.Registration.Handler = GuardHandler;
  tib->ExceptionList = &guard.Registration;
  if (__builtin_setjmp(guard.Resume) == 0) {
    call->Run(call->Context);
    completed = 1;
  }
  /* Reached either way; after the jump the chain ends at the guard's record. */
  ThreadBlock()->ExceptionList = guard.Registration.Next;
  return completed;
}

#endif
