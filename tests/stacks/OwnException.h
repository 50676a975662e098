/*
 * OwnException.h - for the C hosts of the stack tests: an exception of the
 * program's own, raised and handled through the kit's guard, as a program
 * does after it used the kit (nothing of the kit may stand in its way).
 */
#ifndef OWN_EXCEPTION_H
#define OWN_EXCEPTION_H

#include <windows.h>

#include "kestrin_guard.h"

#define OWN_CODE 0xE0C057ACu

static void RaiseOwn(void *context) {
  (void)context;
  RaiseException(OWN_CODE, 0, 0, NULL);
}

static int TakeOwn(const EXCEPTION_RECORD *record, void *context) {
  (void)context;
  return record->ExceptionCode == OWN_CODE;
}

/* 1 when the program's own exception comes back to it. */
static int OwnExceptionReturns(void) {
  EXCEPTION_RECORD caught;
  KestrinGuardCall call = {RaiseOwn, TakeOwn, NULL, NULL};
  return KestrinRunGuarded(&call, &caught) == 0 && caught.ExceptionCode == OWN_CODE;
}

#endif /* OWN_EXCEPTION_H */
