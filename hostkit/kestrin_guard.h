/*
 * kestrin_guard.h - run a call and come back here when a structured exception
 * leaves it, without __try.
 *
 * Part of the host kit (plain C, compiled into the host with kestrin_call.c,
 * which is built on it), and the one guard of Kestrin.dll and KestrinAgent.dll
 * themselves. The handler is a frame on the calling thread's exception chain,
 * registered for the call only, as a __try/__except is: the process's
 * vectored handlers and every handler of the frames inside see an exception
 * first, and an exception raised outside the call, or on another thread,
 * never reaches it. Nothing is registered for the process: what the guard
 * puts on the thread's chain comes off on every way out of the call that
 * Run may take (below); a way out that skips that (a jump past the guard
 * that does not unwind the chain, a C++ exception through a guard compiled
 * without -fexceptions) leaves a record in a freed frame on the chain, and
 * the thread's next structured exception then ends the process.
 *
 * The image that holds the guard must let the system call its handler: no
 * IMAGE_DLLCHARACTERISTICS_NO_SEH flag, and no load-config SEH table that
 * leaves the handler out (MinGW writes neither; with MSVC, /SAFESEH lists
 * the handler of a __try itself). With GCC or Clang (MinGW), compile
 * kestrin_guard.c with -fexceptions in a program where a C++ exception may
 * leave Run (it then links GCC's unwinder, as every C++ program does); a
 * program without C++ exceptions needs no flag.
 */
#ifndef KESTRIN_GUARD_H
#define KESTRIN_GUARD_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One guarded call. Every function is called on the calling thread; none
   may be null but Filter and Unwound. */
typedef struct KestrinGuardCall {
  /* The call. It may
       - return;
       - raise or cause a structured exception (RaiseException, a fault):
         the filter decides, and what it lets pass goes on to the handlers
         outside the guard;
       - throw a C++ exception of the program it is compiled into (MinGW's
         GCC or Clang, whose unwinding does not use the exception chain),
         when kestrin_guard.c is compiled with -fexceptions: the guard
         takes its record off the chain as the exception passes and calls
         Unwound; the exception goes on. (MSVC's C++ exceptions are
         structured exceptions: the filter sees them.)
       - leave by longjmp to a point outside the guard, when that longjmp
         unwinds the exception chain (MSVC's and msvcrt's longjmp do).
     A stack overflow it takes is taken as any exception, see
     KestrinRunGuarded. */
  void (*Run)(void *Context);
  /* Asked in the search pass, once no frame inside has handled the
     exception: nonzero takes it. Null takes none. It must not raise. */
  int (*Filter)(const EXCEPTION_RECORD *Record, void *Context);
  /* Called when the call is abandoned by a handler outside the guard (an
     exception the filter let pass is handled by an outer frame, which
     unwinds this one, as a C++ catch of an MSVC program does), or by a jump
     out of Run past the guard: it then runs on top of the stack, before the
     frames inside the guard are freed, and their memory may still be read.
     Called too when a C++ exception of GCC or Clang leaves Run: then after
     the frames inside have been unwound (their destructors ran), and their
     memory must not be read. It must not raise. Null: nothing to do. */
  void (*Unwound)(void *Context);
  void *Context;
} KestrinGuardCall;

/* Runs Call->Run(Call->Context). 1 when it returned. 0 when Filter took a
   structured exception: every frame inside the guard has been unwound
   (their termination handlers ran, C++ destructors of code without
   structured frames did not), and *Caught (when not null) holds a copy of
   the exception record (KestrinCopyRecord). When the exception taken is a
   stack overflow, the thread's stack guard is armed again before the
   return, as the C run-time's _resetstkoflw does: pages just below the
   guard's own frame become the guard, and the next overflow is raised as
   the first one was. With too little stack left for that (the guard itself
   called near the end of the stack) it stays unarmed, and the next
   overflow ends the process. Nests. */
int KestrinRunGuarded(const KestrinGuardCall *Call, EXCEPTION_RECORD *Caught);

/* Copies Record into Target as the guard keeps one: the link to a further
   record cleared, NumberParameters at most EXCEPTION_MAXIMUM_PARAMETERS. */
void KestrinCopyRecord(EXCEPTION_RECORD *Target, const EXCEPTION_RECORD *Record);

/* The calling thread's information block; its first word (ExceptionList)
   is the head of the thread's exception chain. */
NT_TIB *KestrinThreadBlock(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_GUARD_H */
