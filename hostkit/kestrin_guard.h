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
 * never reaches it. Nothing is registered for the process, so nothing can
 * stay behind when the module that holds the guard is unloaded.
 *
 * The image that holds the guard must let the system call its handler: no
 * IMAGE_DLLCHARACTERISTICS_NO_SEH flag, and no load-config SEH table that
 * leaves the handler out (MinGW writes neither; with MSVC, /SAFESEH lists
 * the handler of a __try itself).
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
  /* The call. */
  void (*Run)(void *Context);
  /* Asked in the search pass, once no frame inside has handled the
     exception: nonzero takes it. Null takes none. It must not raise. */
  int (*Filter)(const EXCEPTION_RECORD *Record, void *Context);
  /* Called when the call is abandoned by a handler outside the guard (an
     exception the filter let pass is handled by an outer frame, which
     unwinds this one, as a C++ catch of an MSVC program does), or by a jump
     out of Run past the guard. It runs on top of the stack, before the
     frames inside the guard are freed: their memory may still be read. It
     must not raise. Null: nothing to do. */
  void (*Unwound)(void *Context);
  void *Context;
} KestrinGuardCall;

/* Runs Call->Run(Call->Context). 1 when it returned. 0 when Filter took a
   structured exception: every frame inside the guard has been unwound
   (their termination handlers ran, C++ destructors of code without
   structured frames did not), and *Caught (when not null) holds a copy of
   the exception record, its link to a further record cleared. Nests. */
int KestrinRunGuarded(const KestrinGuardCall *Call, EXCEPTION_RECORD *Caught);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_GUARD_H */
