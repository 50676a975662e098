/*
 * kestrin_stackheap.h - the memory of the stack capture and the symbolizer.
 *
 * One private heap, taken from the system (HeapCreate) and never one of the
 * heaps the kit watches or logs, so that recording and naming stacks shows
 * in no log and takes no lock of the heaps being logged. Opened by each user
 * (counted); the last close destroys the heap and everything still in it.
 * Callers serialize Open and Close; Alloc and Free may be called from any
 * thread while the heap is open.
 */
#ifndef KESTRIN_STACKHEAP_H
#define KESTRIN_STACKHEAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the heap is there (created on the first open), 0 when it could not be made. */
int KestrinStackHeapOpen(void);
/* Drops one open; the last destroys the heap with every block in it. */
void KestrinStackHeapClose(void);
/* Zeroed memory, or NULL (out of memory, or the heap is not open). */
void *KestrinStackAlloc(size_t Size);
/* NULL leaves Block as it was. Block NULL allocates. */
void *KestrinStackRealloc(void *Block, size_t Size);
/* NULL is allowed. */
void KestrinStackFree(void *Block);
/* The heap's handle while it is open, else NULL: a heap walker or an
   allocation tracer of the process leaves this one out. */
void *KestrinStackHeapHandle(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_STACKHEAP_H */
