/*
 * kestrin_allocstacks.h - the call stack of every block the C run-time's
 * heap gives out while recording is on, kept until the block is freed.
 *
 * Part of the host kit (plain C; GCC or Clang for MinGW i686). How blocks are
 * caught: the C run-time module that this code is linked with (msvcrt.dll,
 * ucrtbase.dll, or the program itself for a static run-time) gets every block
 * of malloc, calloc, realloc, free, _strdup and, through them, of every
 * operator new and delete of every module linked to it, from HeapAlloc,
 * HeapReAlloc and HeapFree, which it imports. Recording replaces those three
 * entries of that one module's import table, and only calls on the run-time's
 * own heap are recorded. A module loaded later is covered as well, since it
 * calls the same run-time.
 *
 * What a caller may rely on:
 *   - One recording at a time in the process. Start, Suspend, Resume and End
 *     are serialized by the caller.
 *   - A hook takes no lock but the recorder's own, an SRW lock under which
 *     nothing runs but the recorder's table work and VirtualAlloc: never the
 *     loader's lock, never a heap's. The stack is captured outside that lock
 *     (kestrin_stackwalk.h). A hook re-entered on the same thread records
 *     again; a block given out while the symbolizer runs on the calling
 *     thread (KestrinSymbolizing: dbghelp allocates in the process heap) is
 *     not recorded.
 *   - Memory: the records' tables come from the system (VirtualAlloc), never
 *     from a heap: 8 bytes a live block in a table kept between half and
 *     seven eighths full (so at most 16 bytes a live block, and 64 KiB at the
 *     least), plus each distinct stack once (8 bytes and 4 a frame).
 *   - After End nothing of the recorder stays: the import entries are as they
 *     were, the stack walk's private heap is destroyed, every page given
 *     back. End waits for the hooks that other threads are running.
 */
#ifndef KESTRIN_ALLOCSTACKS_H
#define KESTRIN_ALLOCSTACKS_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts recording up to Frames (1 to KESTRIN_STACK_MAX_FRAMES) return
   addresses for each block the C run-time's heap gives out from now on:
   ERROR_SUCCESS; ERROR_BUSY while a recording is on; ERROR_INVALID_PARAMETER
   for another Frames; ERROR_NOT_SUPPORTED when the run-time's import table
   holds none of the heap functions; ERROR_NOT_ENOUGH_MEMORY. */
DWORD KestrinAllocStacksStart(unsigned Frames);

/* Takes the hooks out (the records stay as they are, for reading) and waits
   until no other thread runs one; Resume puts them back in. Without a
   recording they do nothing. */
void KestrinAllocStacksSuspend(void);
void KestrinAllocStacksResume(void);

/* From now until the suspension, a block given back keeps its record (a
   new block at its address replaces it): call just before writing the log
   that the records are to match, then Suspend. The heap's log is not an
   instant (other threads use the heap while it is walked): a block given
   back and its address given out again while it is written may be named by
   either allocation. */
void KestrinAllocStacksKeep(void);

/* Whether a recording is on (started and not ended), hooked or not. */
int KestrinAllocStacksActive(void);

/* The id of the stack that Block was given out under (equal stacks share
   one), 0 when it has none. Read only while suspended. */
unsigned KestrinAllocStackId(const void *Block);

/* Writes the frames of stack Id (innermost first, the run-time's own frames
   left out) into Frames (room for KESTRIN_STACK_MAX_FRAMES) and returns how
   many; 0 for an unknown id. Read only while suspended. */
unsigned KestrinAllocStackFrames(unsigned Id, void **Frames);

/* What the recording holds now: live blocks recorded, the bytes of the block
   table and of the stack table (with its index). Any pointer may be null. */
void KestrinAllocStacksUsage(SIZE_T *Blocks, SIZE_T *BlockBytes, SIZE_T *StackBytes);

/* Ends the recording: the hooks out, every record and table freed, the stack
   walk stopped. */
void KestrinAllocStacksEnd(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_ALLOCSTACKS_H */
