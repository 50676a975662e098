/*
 * kestrin_heaplog.h - allocation logs of Windows heaps, in one call.
 *
 * Part of the host kit: plain C, compiled into the host (add kestrin_heaplog.c
 * to your program or agent DLL). It needs nothing from Kestrin.dll and calls
 * none of its exports, so a program that only writes logs need not load it.
 *
 * A log holds one line per busy block of the walked heaps, in the form the
 * comparison reads:
 *     printf("%08X\t%8u \r\n", address, size)
 * the block's address as eight upper-case hexadecimal digits, a tab, its size
 * in eight columns and a blank (the nine bytes a report line copies), CR LF.
 *
 * Every writer
 *   - opens the file first (created or replaced), then walks each heap under
 *     HeapLock, collecting into memory taken from the system (VirtualAlloc),
 *     never from a heap, so the walk neither changes a heap nor waits on one
 *     it holds; the log shows the heap as it was while it was locked. Other
 *     threads that use a heap wait until its walk ends. Heaps are locked one
 *     at a time.
 *   - returns ERROR_SUCCESS (0) or the Win32 error number of what failed:
 *     the file cannot be created (ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
 *     ...) or written (ERROR_DISK_FULL, ...), a heap cannot be locked or
 *     walked (ERROR_INVALID_HANDLE for a null heap or one that is gone,
 *     ERROR_NOACCESS for a heap with a page that cannot be read, as a
 *     program under a debugger may have: the walk stops before it reads
 *     there, or its fault is caught, and the heap's lock is released either
 *     way), no memory for the walk (ERROR_NOT_ENOUGH_MEMORY). The options'
 *     FailedHeap names the heap of a heap's error. On an error no file is
 *     left behind, nor when the process ends during the call: until the
 *     log is complete its file is marked for deletion (no one can open it
 *     meanwhile).
 *   - may be called from any thread; it never raises an exception.
 */
#ifndef KESTRIN_HEAPLOG_H
#define KESTRIN_HEAPLOG_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The log of one heap. */
DWORD KestrinWriteHeapLog(HANDLE Heap, const char *FileName);

/* One log of Count heaps, in the order given. */
DWORD KestrinWriteHeapsLog(const HANDLE *Heaps, DWORD Count, const char *FileName);

/*
 * What a writer that runs inside a program it did not write may want on top
 * (an agent DLL): to leave out blocks that are there only because it is, to
 * mark the log, and to show progress or stop. Every member may be null.
 */
typedef struct KestrinHeapLogOptions {
  /* Called once after the walk, before anything is written, with the Count
     blocks as address and size pairs (Pairs[2i], Pairs[2i + 1]) in walk
     order; returns how many it kept at the front of Pairs (it may reorder
     and drop, not add). No heap is locked then. */
  SIZE_T(__stdcall *Filter)(void *Context, ULONG_PTR *Pairs, SIZE_T Count);
  /* Called after each heap is walked or left out (Phase 1, Done = blocks so
     far; once per heap, in the order of the heaps) and
     every 16384 lines written (Phase 2, Done = lines so far), never while a
     heap is locked; returning 0 stops the writer with ERROR_CANCELLED. */
  int(__stdcall *Progress)(void *Context, DWORD Phase, SIZE_T Done);
  void *Context;
  /* A line written after the blocks, with its line end (the comparison
     skips any line whose first tab is not its ninth byte). */
  const char *LastLine;
  /* Receives the number of block lines written. */
  SIZE_T *Written;
  /* Receives the heap whose lock or walk failed when that is the error
     (null otherwise, and on success). */
  HANDLE *FailedHeap;
} KestrinHeapLogOptions;

/* KestrinWriteHeapsLog with Options (null: the same as without). */
DWORD KestrinWriteHeapsLogEx(const HANDLE *Heaps, DWORD Count, const char *FileName,
                             const KestrinHeapLogOptions *Options);

/*
 * The blocks of a log without the log, for a caller that pairs them at once
 * (kestrin_pair.h) and writes the log only when it must: the Count (address,
 * size) pairs Pairs[2i], Pairs[2i + 1], in the order of the log's lines, in
 * memory taken from the system. Give them back with KestrinFreeHeapBlocks.
 */
typedef struct KestrinHeapBlocks {
  ULONG_PTR *Pairs;
  SIZE_T Count;
} KestrinHeapBlocks;

/* The blocks KestrinWriteHeapsLogEx would write, walked and filtered the
   same way (Options' Filter, Progress phase 1, FailedHeap; no file is
   touched) into Blocks; on an error Blocks is empty. */
DWORD KestrinCollectHeapsBlocks(const HANDLE *Heaps, DWORD Count, const KestrinHeapLogOptions *Options,
                                KestrinHeapBlocks *Blocks);

/* The log of Blocks, as KestrinWriteHeapsLogEx writes it (Options'
   Progress phase 2, LastLine and Written; null: none). */
DWORD KestrinWriteBlocksLog(const KestrinHeapBlocks *Blocks, const char *FileName,
                            const KestrinHeapLogOptions *Options);

/* Gives the blocks' memory back and empties Blocks. */
void KestrinFreeHeapBlocks(KestrinHeapBlocks *Blocks);

/* The line of a log for the block at Address of Size bytes, its CR LF
   included, into Line (KESTRIN_LOG_LINE_MAX bytes, no NUL); returns its
   length. Every writer of the kit writes its lines so. */
#define KESTRIN_LOG_LINE_MAX (8 + 1 + 10 + 1 + 2)
static __inline int KestrinFormatLogLine(char *Line, ULONG_PTR Address, ULONG_PTR Size) {
  static const char digits[] = "0123456789ABCDEF";
  char number[10];
  int used = 0, length = 0, i;
  for (i = 7; i >= 0; --i)
    Line[length++] = digits[(Address >> (4 * i)) & 0xF];
  Line[length++] = '\t';
  do {
    number[used++] = (char)('0' + Size % 10);
    Size /= 10;
  } while (Size != 0 && used < (int)sizeof number);
  for (i = used; i < 8; ++i)
    Line[length++] = ' ';
  while (used > 0)
    Line[length++] = number[--used];
  Line[length++] = ' ';
  Line[length++] = '\r';
  Line[length++] = '\n';
  return length;
}

/*
 * Nonzero when Heap is one of Module's own heaps: Module's writable data
 * (its global variables; not the sections of its imports, exports or
 * resources, even when marked writable) holds the heap's handle. This is
 * how the heaps that Kestrin.dll creates for itself (its index pages, its
 * work stacks) are told apart from the outside. The process's default heap
 * is never a module's own.
 */
int KestrinIsModuleHeap(HMODULE Module, HANDLE Heap);

/*
 * The heaps of the process (GetProcessHeaps) except the own heaps of Library
 * (KestrinIsModuleHeap); a null Library means Kestrin.dll when it is loaded,
 * else no heap is left out. Stores up to Capacity handles in Heaps and
 * returns how many there are (call again with more room when that is more
 * than Capacity); 0 when the system refuses the list (GetLastError).
 */
DWORD KestrinGetHostHeaps(HMODULE Library, HANDLE *Heaps, DWORD Capacity);

/*
 * One log of every heap KestrinGetHostHeaps names. Other threads may create
 * and destroy heaps meanwhile: a heap that is no longer among the process's
 * heaps when its turn comes, that is gone when its lock or walk fails, or
 * whose memory goes during its own walk (HeapDestroy does not wait for a
 * heap's lock; the walk's fault is caught by the kit's guard, and the heap
 * is then no longer listed or its first page no longer there), is left
 * out, never an error. A heap that is still there when its walk fails is
 * the log's error, as in an explicit list (ERROR_NOACCESS for a page that
 * cannot be read). What stays unsafe: a heap destroyed during its walk and
 * a new one created at its address before the walk ends, whose lock the
 * walk then releases.
 */
DWORD KestrinWriteProcessHeapsLog(const char *FileName, HMODULE Library);

/* KestrinWriteProcessHeapsLog with Options (null: the same as without). */
DWORD KestrinWriteProcessHeapsLogEx(const char *FileName, HMODULE Library,
                                    const KestrinHeapLogOptions *Options);

/*
 * The heap that malloc, calloc, realloc and new allocate in, as the C
 * run-time this file is compiled and linked with says (_get_heap_handle):
 * a heap of the run-time's own for MinGW's msvcrt.dll under Wine, so not
 * GetProcessHeap(); the process heap under the universal C run-time. A
 * module linked to another run-time (a DLL with its own static run-time)
 * allocates elsewhere: call this function from code linked as that module.
 */
HANDLE KestrinGetCrtHeap(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_HEAPLOG_H */
