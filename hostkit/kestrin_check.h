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
#include "kestrin_leaknotes.h"
#include "kestrin_lines.h"
#include "kestrin_sites.h"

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
  /* Nonzero: the call stack of every block the C run-time's heap gives out
     during the check is recorded, up to this many frames (1 to 32;
     KESTRIN_CHECK_STACK_FRAMES is a good choice), and the leaks are named by
     the place that allocated them (KestrinCheckSites). 0: no stacks. */
  int StackFrames;
} KestrinCheckOptions;

#define KESTRIN_CHECK_STACK_FRAMES 12

/* A check between KestrinCheckBegin and KestrinCheckEnd. KestrinCheckBegin
   fills every member, KeepLogs from its options; you may read the names and
   change KeepLogs and NoteLeaks afterwards. The rest is the kit's. */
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
  int StackFrames;     /* from the options; nonzero while the stacks are recorded */
  KestrinLeakSites *Sites; /* the leaks by site after KestrinCheckEnd; free with KestrinCheckFree */
  int NoteLeaks;           /* set it after KestrinCheckBegin: each leak is noted while it still
                              exists, at the end of the check (its C++ type, text or first bytes,
                              and its heap by name; kestrin_leaknotes.h), for KestrinCheckNotes,
                              KestrinCheckAnnotate and KestrinCheckGroups; with the library's
                              window, only when the logs were paired (as the sites) */
  KestrinLeakNotes *Notes; /* the noted leaks after KestrinCheckEnd; free with KestrinCheckFree */
} KestrinLeakCheck;

/* The class name in KestrinError when a log could not be written (the
   number is the Win32 error, the message the system's text). */
#define KESTRIN_HEAPLOG_ERROR "KestrinHeapLog"
/* The class name in KestrinError when the check's calls were misused (a
   second KestrinCheckEnd, one without a successful KestrinCheckBegin, a
   null check); the message says which, the number is
   ERROR_INVALID_PARAMETER. */
#define KESTRIN_CHECK_ERROR "KestrinCheck"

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
 *
 * With the options' StackFrames the recording of stacks starts before the
 * baseline is written (kestrin_allocstacks.h says how and what it costs).
 * It covers the C run-time's heap: a check of that heap or of every heap;
 * a check of another heap with StackFrames is refused (ERROR_NOT_SUPPORTED),
 * as is a second check with stacks while one records (ERROR_BUSY). The
 * recording ends with KestrinCheckEnd, KestrinCheckFree or the program's
 * normal end (atexit), whichever comes first, and nothing of it stays: no
 * replaced import entry, no heap, no module loaded for it.
 */
DWORD KestrinCheckBegin(KestrinLeakCheck *Check, HANDLE Heap, const char *Folder,
                        const KestrinCheckOptions *Options);

/* The text of a number KestrinCheckBegin returned, into Text (Capacity
   bytes, NUL included; cut to fit): "(50) stacks are recorded for ..." for
   the numbers the check gives a meaning of its own (ERROR_INVALID_PARAMETER,
   ERROR_NOT_SUPPORTED, ERROR_BUSY), the system's text for the others (in the
   system's language, GBK under a Chinese locale). Returns its length. */
int KestrinCheckErrorText(DWORD Error, char *Text, int Capacity);

/*
 * Writes the later log beside the baseline and compares the two: the report
 * goes into Lines (AnalyzeMemory), or, when Lines is null, the library shows
 * it (AnalyzeMemoryAndShow, owned by Owner). Returns 1 when nothing differs,
 * 0 when something does, -1 on an error: the library's (see kestrin_call.h),
 * a log that cannot be written (class KESTRIN_HEAPLOG_ERROR; a heap that
 * cannot be walked is named at the start of the message, "Heap 00A30000: ")
 * or a misuse (class KESTRIN_CHECK_ERROR).
 * This ends the check: both logs are deleted unless KeepLogs is set (their
 * names stay in Check either way); a second call without a new
 * KestrinCheckBegin is refused (KESTRIN_CHECK_ERROR, ERROR_INVALID_PARAMETER).
 *
 * An exception of your own raised inside the comparison (by a method of
 * Lines or a window procedure of yours) passes the call as kestrin_call.h
 * says: the later log and the residual logs are removed as it goes, the
 * baseline stays held, and the check is not ended: call KestrinCheckEnd
 * again to write a new later log and compare.
 *
 * With stacks, the recording is suspended once the later log is written
 * (what the comparison allocates is not recorded), resumed should an
 * exception of yours abandon the comparison, and ended after it: each
 * leak line the library gives (to Lines, or, for its window, the lines of
 * the residual later log when the logs were paired) is looked up, and every
 * distinct stack named; Check->Sites then holds the leaks by site, as text.
 * A leaked block freed by another thread between the later log and the
 * suspension has no stack.
 *
 * While it runs, the logs are marked for deletion as the baseline is before
 * (KeepLogs clears the marks at the end), except those the library reads
 * during its comparison, which opens its files by name: the two residual
 * logs (what is left once the logs are paired in memory), or, where the logs
 * are not paired, the two whole logs. Those two stay should the program end
 * while the library compares (see the README, "What can remain").
 */
int KestrinCheckEnd(KestrinLeakCheck *Check, IKestrinLines *Lines, HWND Owner, KestrinError *Error);

/* The leaks of an ended check by allocation site, into Lines (see
   kestrin_sites.h): S_OK, also when nothing was recorded; the first failed
   HRESULT of Lines. */
HRESULT KestrinCheckSites(const KestrinLeakCheck *Check, const KestrinSiteOptions *Options,
                          IKestrinLines *Lines);

/* The noted leaks of an ended check (with NoteLeaks set) into
   Lines, a line a leak beside the library's (kestrin_leaknotes.h): S_OK,
   also when nothing was noted; the first failed HRESULT of Lines. */
HRESULT KestrinCheckNotes(const KestrinLeakCheck *Check, IKestrinLines *Lines);

/* The library's report of an ended check (Report: the list given to
   KestrinCheckEnd) into Lines with each noted leak's note under its leak
   line ("        → C++ object app::Circle"; kestrin_leaknotes.h); the
   report as it is when nothing was noted. S_OK, E_OUTOFMEMORY or the first
   failed HRESULT of Lines. */
HRESULT KestrinCheckAnnotate(const KestrinLeakCheck *Check, const KestrinLines *Report,
                             IKestrinLines *Lines);

/* The noted leaks of an ended check in groups By type, size or heap, the
   first Top (0: all), into Lines (kestrin_leaknotes.h). S_OK also when
   nothing was noted. */
HRESULT KestrinCheckGroups(const KestrinLeakCheck *Check, KestrinGroupBy By, int Top,
                           IKestrinLines *Lines);

/* Gives back the site list, the noted leaks and, for a check not ended, ends its recording
   of stacks (the check's logs stay until KestrinCheckEnd). Check stays
   usable for KestrinCheckEnd. */
void KestrinCheckFree(KestrinLeakCheck *Check);

/*
 * Runs KestrinCheckEnd(Check, Lines, 0, ...) when the program ends normally:
 * main returns or exit() is called (atexit). Check and Lines (null: the
 * library's window) must live until then; an error is written to the
 * debugger output. One check at a time: returns 0 when registered, -1 when
 * one is registered already or atexit refuses.
 *
 * When something leaked, the program's user is told, as a shutdown leak
 * report does: a summary (the counts and the largest sites when the check
 * recorded stacks) in a message box for a program of the Windows subsystem,
 * on standard error for a console program, and to the debugger output as
 * well; the whole report (the library's lines, then every site with its
 * stack) in a text file beside the program, "<program>.leaks.txt" (GBK, CR
 * LF), which the summary names. A null Lines: the kit's own list (no
 * window of the library). See KestrinCheckAtExitEx for the exit code.
 *
 * These end a program without the check: ExitProcess (called by the program
 * or for it, as by the console's default Ctrl+C handler), TerminateProcess,
 * _exit, abort, an unhandled exception. The check's files go with it then:
 * the baseline is removed by the system, and no later log exists yet.
 */
int KestrinCheckAtExit(KestrinLeakCheck *Check, IKestrinLines *Lines);

/* What KestrinCheckAtExitEx may be given. */
typedef struct KestrinAtExitOptions {
  /* Nonzero: when something leaked (or the check failed) the program ends
     with this exit code instead of its own, by ExitProcess after the
     report (atexit handlers registered before the check's do not run then;
     the C run-time's streams are flushed first). For test runs. */
  UINT LeakExitCode;
  int SummarySites;       /* the sites in the summary; 0: 5 */
  int Quiet;              /* nonzero: no message box and no standard error (the file and the
                             debugger output only) */
  const char *ReportFile; /* null: "<program>.leaks.txt" beside the program; copied */
} KestrinAtExitOptions;

/* KestrinCheckAtExit with Options (null: as KestrinCheckAtExit). */
int KestrinCheckAtExitEx(KestrinLeakCheck *Check, IKestrinLines *Lines,
                         const KestrinAtExitOptions *Options);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_CHECK_H */
