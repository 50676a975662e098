/*
 * kestrin_stackguard.h - one guarded call for the stack capture and the
 * symbolizer: any structured exception inside (a module unloaded while it
 * is read, a file changed under its mapping) abandons the call, and the
 * caller goes on with what it had.
 */
#ifndef KESTRIN_STACKGUARD_H
#define KESTRIN_STACKGUARD_H

#include "kestrin_guard.h"

static int KestrinTakeAnyException(const EXCEPTION_RECORD *Record, void *Context) {
  (void)Record;
  (void)Context;
  return 1;
}

/* 1 when Run returned, 0 when an exception abandoned it. */
static inline int KestrinRunAbandoning(void (*Run)(void *), void *Context) {
  KestrinGuardCall call = {Run, KestrinTakeAnyException, NULL, Context};
  return KestrinRunGuarded(&call, NULL);
}

#endif /* KESTRIN_STACKGUARD_H */
