/*
 * kestrin_check.h - "baseline now, check later": the common pattern of a leak
 * check in two calls, or in one that runs when the program ends.
 *
 * Part of the host kit: plain C, compiled into the host together with
 * kestrin_heaplog.c, kestrin_pair.c and kestrin_call.c (link Kestrin.dll by
 * its import library). KestrinCheckBegin writes the baseline log of a heap
 * (or of every heap of the process but the library's); KestrinCheckEnd, at
 * the moment you choose, writes the later log and compares the two through
 * the library, the report going into your list (AnalyzeMemory) or into the
 * library's window (AnalyzeMemoryAndShow). The logs are paired in memory
 * first (kestrin_pair.h; the residual logs lie beside the check's logs while
 * the library reads them), so the library reads only what differs: the same
 * report in a fraction of the time (WholeLogs: the library reads the whole
 * logs). KestrinCheckAtExit makes that moment the end of the program.
 */
#ifndef KESTRIN_CHECK_H
#define KESTRIN_CHECK_H

#include "kestrin_call.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestrinLeakCheck {
  HANDLE Heap; /* the heap watched; null: every heap of the process but Kestrin's */
  char BaselineLog[MAX_PATH];
  char LaterLog[MAX_PATH];
  int KeepLogs;  /* nonzero: the logs stay after the comparison (else deleted) */
  int WholeLogs; /* nonzero: the library reads the whole logs (else only what
                    pairing them in memory leaves, kestrin_pair.h) */
  int Done;      /* set by KestrinCheckEnd */
} KestrinLeakCheck;

/* The class name in KestrinError when a log could not be written (the
   number is the Win32 error, the message the system's text). */
#define KESTRIN_HEAPLOG_ERROR "KestrinHeapLog"

/*
 * Fills Check and writes its baseline log of Heap (null: every heap of the
 * process but Kestrin.dll's) now, under a new unique name in Folder (null:
 * the temporary folder). Returns ERROR_SUCCESS or the Win32 error number; on
 * an error no file is left behind.
 */
DWORD KestrinCheckBegin(KestrinLeakCheck *Check, HANDLE Heap, const char *Folder);

/*
 * Writes the later log and compares it with the baseline: the report goes
 * into Lines (AnalyzeMemory), or, when Lines is null, the library shows it
 * (AnalyzeMemoryAndShow, owned by Owner). Returns 1 when nothing differs,
 * 0 when something does, -1 on an error: the library's (see kestrin_call.h)
 * or a log that cannot be written (class KESTRIN_HEAPLOG_ERROR). This ends
 * the check: both logs are deleted unless KeepLogs is set (their names stay
 * in Check either way); a second call without a new KestrinCheckBegin is
 * refused (ERROR_INVALID_PARAMETER).
 */
int KestrinCheckEnd(KestrinLeakCheck *Check, IKestrinLines *Lines, HWND Owner, KestrinError *Error);

/*
 * Runs KestrinCheckEnd(Check, Lines, 0, ...) when the program ends (atexit):
 * Check and Lines (null: the library's window) must live until then; an
 * error is written to the debugger output. One check at a time: returns 0
 * when registered, -1 when one is registered already or atexit refuses.
 */
int KestrinCheckAtExit(KestrinLeakCheck *Check, IKestrinLines *Lines);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_CHECK_H */
