/*
 * kestrin_pair.h - two allocation logs paired in memory first, so that the
 * library sees only what differs.
 *
 * Part of the host kit: plain C, compiled into the host (add kestrin_pair.c,
 * kestrin_hexkey.c and kestrin_bytesearch.c).
 * It needs nothing from Kestrin.dll, allocates nothing from a heap (its
 * memory comes from VirtualAlloc) and calls only kernel32, so an agent DLL in
 * a program it did not write can use it too.
 *
 * AnalyzeMemory counts every address of the baseline in a disk index and
 * dispatches the thread's messages once per line: a check of a large heap
 * where almost everything matches costs what lives, not what differs.
 * KestrinPairLogs takes off, in memory, the lines whose outcome it can decide
 * exactly as the library would, and writes what is left into two residual
 * logs. AnalyzeMemory on the residual logs gives, byte for byte, the report
 * it gives on the whole logs:
 *   - an entry line is one whose first tab is its ninth byte; its key is the
 *     eight bytes before the tab;
 *   - a key of eight hexadecimal digits is decided when the user's locale
 *     orders such keys as their values, case ignored (the library's own test
 *     of the locale; it fails in a locale that takes a pair of digits such as
 *     AA or DD for one letter, and then nothing is decided);
 *   - per decided address: with k baseline and m later occurrences, the later
 *     residual keeps the last m - k later lines (the leaks, in the later log's
 *     order) and the baseline residual the first baseline line's key when
 *     k > m (the key the library lists);
 *   - a line that is no entry line goes into neither residual: the library
 *     passes over it (such a line costs the library its per-line dispatch
 *     and nothing else);
 *   - every other entry line, and every line of an address that some other
 *     key of either log collates equal to, goes into its residual log, so the
 *     library decides it: a later line unchanged, a baseline line as its key
 *     and tab (the library reads nothing more of a baseline line).
 * Residual lines end with CR LF. The residual logs are marked for deletion
 * while they are written, so a process that ends meanwhile leaves none.
 *
 * Each log is read once (the baseline twice only when a key of the later
 * log collates equal to one of the baseline's addresses), in 256 KiB chunks.
 * Memory, all of it until the pairing returns: four bytes per baseline entry
 * line (its key, in order) and twelve more per baseline line whose key is no
 * address in upper case; eight bytes per baseline line of an address (the
 * sort's two arrays, which then hold the table of addresses and counts); up
 * to eight bytes per distinct address for the table's look-up (16 MiB at
 * most); and 640 KiB of buffers. The keys' array is reserved
 * first: four bytes per ten bytes of the baseline, 512 MiB at most (a
 * reservation that fails is ERROR_NOT_ENOUGH_MEMORY), and 48 MiB for the
 * keys kept as bytes (four million; beyond that, ERROR_NOT_ENOUGH_MEMORY).
 */
#ifndef KESTRIN_PAIR_H
#define KESTRIN_PAIR_H

#include <windows.h>

#include "kestrin_heaplog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a pairing kept: lines written to each residual log. */
typedef struct KestrinPairCounts {
  DWORD LaterKept;
  DWORD BaselineKept;
} KestrinPairCounts;

/*
 * Writes the residual logs of LaterLog and BaselineLog to LaterResidual and
 * BaselineResidual (created or replaced). Returns ERROR_SUCCESS, or the Win32
 * error of what failed: a log cannot be read, a residual cannot be written,
 * no memory (ERROR_NOT_ENOUGH_MEMORY), or ERROR_NOT_SUPPORTED when the
 * locale lets nothing be decided. On an error both residual files are
 * deleted; compare the whole logs then. Counts may be null.
 */
DWORD KestrinPairLogs(const char *LaterLog, const char *BaselineLog, const char *LaterResidual,
                      const char *BaselineResidual, KestrinPairCounts *Counts);

/*
 * KestrinPairLogs on logs open for reading, such as files the caller holds
 * marked for deletion (no one can open those by name): each is read from its
 * start through its handle, which stays open.
 */
DWORD KestrinPairOpenLogs(HANDLE LaterLog, HANDLE BaselineLog, const char *LaterResidual,
                          const char *BaselineResidual, KestrinPairCounts *Counts);

/*
 * KestrinPairLogs where the later log is the one the kit's heap log writer
 * writes for LaterBlocks (kestrin_heaplog.h: each block's line, in their
 * order), and need not be written: only the lines the later residual keeps
 * are formatted. A caller that cannot pair (an error) writes that log then
 * (KestrinWriteBlocksLog) for the library to read whole.
 */
DWORD KestrinPairHeapBlocks(const KestrinHeapBlocks *LaterBlocks, const char *BaselineLog,
                            const char *LaterResidual, const char *BaselineResidual,
                            KestrinPairCounts *Counts);

/*
 * The two logs a comparison reads: the residual logs in temporary files, or
 * the whole logs when pairing is not wanted or fails. Later and Baseline
 * point to the names to pass to AnalyzeMemory.
 */
typedef struct KestrinComparedLogs {
  const char *Later;
  const char *Baseline;
  int Paired; /* nonzero: Later and Baseline are residual logs */
  char LaterResidual[MAX_PATH];
  char BaselineResidual[MAX_PATH];
} KestrinComparedLogs;

/*
 * Fills Logs for LaterLog and BaselineLog: with Whole nonzero the whole logs;
 * otherwise the residual logs, written under new names in Folder (null: the
 * temporary folder), or the whole logs when pairing fails (the library then
 * reports what is wrong with a log). Returns the pairing's result
 * (ERROR_SUCCESS when Paired). Always end with KestrinEndComparedLogs.
 */
DWORD KestrinBeginComparedLogs(KestrinComparedLogs *Logs, const char *LaterLog,
                               const char *BaselineLog, const char *Folder, int Whole);

/*
 * KestrinBeginComparedLogs where the pairing reads the logs through
 * LaterFile and BaselineFile (open for reading as for KestrinPairOpenLogs;
 * a null handle: that log is opened by name). When Logs is not Paired, the
 * library is to read the whole logs by name: let it open them first (a
 * file marked for deletion cannot be opened).
 */
DWORD KestrinBeginComparedHeldLogs(KestrinComparedLogs *Logs, const char *LaterLog,
                                   HANDLE LaterFile, const char *BaselineLog, HANDLE BaselineFile,
                                   const char *Folder, int Whole);

/* Removes the residual logs, if any. */
void KestrinEndComparedLogs(KestrinComparedLogs *Logs);

/* A new unique file in Folder (null: the temporary folder), created empty;
   its name in Name (MAX_PATH bytes), beginning with Prefix's first three
   bytes. Returns ERROR_SUCCESS or the Win32 error. */
DWORD KestrinNewFileName(const char *Folder, const char *Prefix, char *Name);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_PAIR_H */
