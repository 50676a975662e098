/*
 * kestrin_read.c - the fault-proof reader: the VirtualQuery page check and
 * the guarded copy. The guard is the frame-based one of kestrin_guard.h, on
 * the copying thread's exception chain for the copy's time, taking read
 * faults only: every other exception, and every exception outside a copy or
 * on another thread, passes on untouched, and nothing is registered for the
 * process. (A process-wide vectored handler would keep the host's own
 * vectored handlers from seeing our faults, but could only be left by a
 * jump, which leaves its entry in the process's list for good.)
 */
#include "kestrin_read.h"

#include "kestrin_guard.h"

static int IsReadFault(DWORD code) {
  return code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR ||
         code == STATUS_GUARD_PAGE_VIOLATION;
}

/* The copy under the guard. Volatile reads: the optimiser may not move them
   out of the guarded call. */
typedef struct GuardedCopyJob {
  unsigned char *To;
  const volatile unsigned char *From;
  SIZE_T Count;
} GuardedCopyJob;

static void CopyBytes(void *context) {
  const GuardedCopyJob *job = (const GuardedCopyJob *)context;
  SIZE_T i;
  for (i = 0; i < job->Count; ++i)
    job->To[i] = job->From[i];
}

static int TakesReadFault(const EXCEPTION_RECORD *record, void *context) {
  (void)context;
  return IsReadFault(record->ExceptionCode) ? 1 : 0;
}

static int IsReadable(const MEMORY_BASIC_INFORMATION *region) {
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return region->State == MEM_COMMIT && (region->Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0 &&
         (region->Protect & readable) != 0;
}

/* 1 when every page of the Count bytes at First is committed and readable. */
static int PagesReadable(ULONG_PTR first, SIZE_T count) {
  const ULONG_PTR last = first + (count - 1);
  ULONG_PTR at = first;
  if (last < first)
    return 0; /* runs past the end of the address space */
  for (;;) {
    MEMORY_BASIC_INFORMATION region;
    ULONG_PTR end;
    if (VirtualQuery((const void *)at, &region, sizeof region) == 0 || !IsReadable(&region))
      return 0;
    end = (ULONG_PTR)region.BaseAddress + region.RegionSize;
    if (end == 0 || end > last)
      return 1; /* the region reaches the top of the address space or the last byte */
    if (end <= at)
      return 0;
    at = end;
  }
}

int KestrinGuardedCopy(void *target, const void *source, SIZE_T count) {
  GuardedCopyJob job;
  KestrinGuardCall call;
  job.To = (unsigned char *)target;
  job.From = (const volatile unsigned char *)source;
  job.Count = count;
  call.Run = &CopyBytes;
  call.Filter = &TakesReadFault;
  call.Unwound = NULL;
  call.Context = &job;
  return KestrinRunGuarded(&call, NULL) != 0;
}

int KestrinReadMemory(const void *address, void *target, SIZE_T count) {
  if (count == 0)
    return 1;
  return PagesReadable((ULONG_PTR)address, count) && KestrinGuardedCopy(target, address, count);
}
