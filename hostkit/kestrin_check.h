/*
 * kestrin_check.h - "baseline now, check later": the common pattern of a leak
 * check in two calls, or in one that runs when the program ends.
 *
 * Part of the host kit: plain C, compiled into the host together with
 * kestrin_heaplog.c, kestrin_pair.c, kestrin_call.c and kestrin_guard.c,
 * which it calls (link Kestrin.dll by its import library). KestrinCheckBegin
 * writes the baseline log of a heap (or of every heap of the process but the
 * library's); KestrinCheckEnd, at the moment you choose, writes the later log
 * and compares the two through the library, the report going into your list
 * (AnalyzeMemory) or into the library's window (AnalyzeMemoryAndShow). The
 * logs are paired in memory first (kestrin_pair.h; the residual logs lie
 * beside the check's logs while the library reads them), so the library
 * reads only what differs: the same report in a fraction of the time.
 * KestrinCheckAtExit makes that moment the end of the program.
 *
 * Which heap: the one your allocations come from. malloc, calloc, new and
 * the C run-time's own records use the run-time's heap: KestrinGetCrtHeap()
 * (kestrin_heaplog.h). Under MinGW's msvcrt that is a heap of its own, not
 * GetProcessHeap(), so a check of the process heap never sees a malloc leak
 * there. A null heap watches every heap of the process but the library's,
 * and finds everything, the system's and other libraries' blocks too.
 */
#ifndef KESTRIN_CHECK_H
#define KESTRIN_CHECK_H

#include "kestrin_call.h"
#include "kestrin_heaplog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What KestrinCheckBegin may be given on top of the heap and the folder. */
typedef struct KestrinCheckOptions {
  int KeepLogs; /* nonzero: both logs stay after KestrinCheckEnd */
  /* The heap-log writer's options (kestrin_heaplog.h), used for both logs:
     a Filter that drops blocks you know of, Progress, LastLine. Copied; what
     its members point to must live until KestrinCheckEnd. Null: none. */
  const KestrinHeapLogOptions *LogOptions;
} KestrinCheckOptions;

/* A check between KestrinCheckBegin and KestrinCheckEnd. KestrinCheckBegin
   fills every member, KeepLogs from its options; you may read the names and
   change KeepLogs afterwards. The rest is the kit's. */
typedef struct KestrinLeakCheck {
  HANDLE Heap; /* the heap watched; null: every heap of the process but Kestrin's */
  char BaselineLog[MAX_PATH];
  char LaterLog[MAX_PATH]; /* empty until KestrinCheckEnd writes the later log */
  int KeepLogs;            /* nonzero: the logs stay after the comparison (else deleted) */
  int WholeLogs;           /* nonzero: the library reads the whole logs, not only what pairing
                              them in memory leaves (the same report); 0 after KestrinCheckBegin */
  int Done;                /* set by KestrinCheckEnd */
  KestrinHeapLogOptions LogOptions;
  HANDLE BaselineHold; /* the baseline, kept open to be removed should the program end first */
  HANDLE LaterHold;    /* the later log, likewise, from its writing */
} KestrinLeakCheck;

/* The class name in KestrinError when a log could not be written (the
   number is the Win32 error, the message the system's text). */
#define KESTRIN_HEAPLOG_ERROR "KestrinHeapLog"

/*
 * Fills Check and writes its baseline log of Heap (null: every heap of the
 * process but Kestrin.dll's) now, under a new unique name in Folder (null:
 * the temporary folder; a relative folder is taken from the current folder
 * now, and BaselineLog is a full name), with Options (null: the logs are
 * deleted, no writer options). Returns ERROR_SUCCESS or the Win32 error
 * number (a heap that cannot be walked: the options' FailedHeap names it);
 * on an error no file is left behind.
 *
 * Until KestrinCheckEnd the baseline is held open and marked for deletion
 * (no one can open it meanwhile): should the program end without the check
 * (see KestrinCheckAtExit), the system removes it, whatever ended the
 * process. The later log's file is made only by KestrinCheckEnd.
 */
DWORD KestrinCheckBegin(KestrinLeakCheck *Check, HANDLE Heap, const char *Folder,
                        const KestrinCheckOptions *Options);

/*
 * Writes the later log beside the baseline and compares the two: the report
 * goes into Lines (AnalyzeMemory), or, when Lines is null, the library shows
 * it (AnalyzeMemoryAndShow, owned by Owner). Returns 1 when nothing differs,
 * 0 when something does, -1 on an error: the library's (see kestrin_call.h)
 * or a log that cannot be written (class KESTRIN_HEAPLOG_ERROR; a heap that
 * cannot be walked is named at the start of the message, "Heap 00A30000: ").
 * This ends the check: both logs are deleted unless KeepLogs is set (their
 * names stay in Check either way); a second call without a new
 * KestrinCheckBegin is refused (ERROR_INVALID_PARAMETER).
 *
 * An exception of your own raised inside the comparison (by a method of
 * Lines or a window procedure of yours) passes the call as kestrin_call.h
 * says: the later log and the residual logs are removed as it goes, the
 * baseline stays held, and the check is not ended: call KestrinCheckEnd
 * again to write a new later log and compare.
 *
 * While it runs, the logs are marked for deletion as the baseline is before
 * (KeepLogs clears the marks at the end), except those the library reads
 * during its comparison, which opens its files by name: the two residual
 * logs (what is left once the logs are paired in memory), or, where the logs
 * are not paired, the two whole logs. Those two stay should the program end
 * while the library compares (see the README, "What can remain").
 */
int KestrinCheckEnd(KestrinLeakCheck *Check, IKestrinLines *Lines, HWND Owner, KestrinError *Error);

/*
 * Runs KestrinCheckEnd(Check, Lines, 0, ...) when the program ends normally:
 * main returns or exit() is called (atexit). Check and Lines (null: the
 * library's window) must live until then; an error is written to the
 * debugger output. One check at a time: returns 0 when registered, -1 when
 * one is registered already or atexit refuses.
 *
 * These end a program without the check: ExitProcess (called by the program
 * or for it, as by the console's default Ctrl+C handler), TerminateProcess,
 * _exit, abort, an unhandled exception. The check's files go with it then:
 * the baseline is removed by the system, and no later log exists yet.
 */
int KestrinCheckAtExit(KestrinLeakCheck *Check, IKestrinLines *Lines);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_CHECK_H */
