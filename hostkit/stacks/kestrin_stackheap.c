/*
 * kestrin_stackheap.c - the private heap of kestrin_stackheap.h.
 *
 * The heap serializes itself (no HEAP_NO_SERIALIZE): captures on several
 * threads may register modules at once.
 */
#include "kestrin_stackheap.h"

#include <windows.h>

static HANDLE heap;
static LONG opens;

int KestrinStackHeapOpen(void) {
  if (opens == 0) {
    heap = HeapCreate(0, 0, 0);
    if (heap == NULL)
      return 0;
  }
  ++opens;
  return 1;
}

void KestrinStackHeapClose(void) {
  if (opens == 0 || --opens != 0)
    return;
  HeapDestroy(heap);
  heap = NULL;
}

void *KestrinStackAlloc(size_t Size) {
  return heap == NULL ? NULL : HeapAlloc(heap, HEAP_ZERO_MEMORY, Size == 0 ? 1 : Size);
}

void *KestrinStackRealloc(void *Block, size_t Size) {
  if (Block == NULL)
    return KestrinStackAlloc(Size);
  return heap == NULL ? NULL : HeapReAlloc(heap, HEAP_ZERO_MEMORY, Block, Size == 0 ? 1 : Size);
}

void KestrinStackFree(void *Block) {
  if (Block != NULL && heap != NULL)
    HeapFree(heap, 0, Block);
}

void *KestrinStackHeapHandle(void) { return heap; }
