/*
 * kestrin_heapnames.h - a heap of this process by the name its user knows:
 * the process heap, a C run-time's heap (the handle msvcrt.dll or
 * ucrtbase.dll keeps for malloc and new), or the heap of a module whose
 * data holds its handle.
 *
 * Part of the host kit: plain C, compiles as C and as C++ (add
 * kestrin_heapnames.c and kestrin_heaplog.c). It allocates nothing and
 * takes no lock of its own, so an agent may call it inside the program it
 * checks.
 */
#ifndef KESTRIN_HEAPNAMES_H
#define KESTRIN_HEAPNAMES_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes enough for any name KestrinHeapName gives, NUL included. */
#define KESTRIN_HEAP_NAME_CAPACITY (MAX_PATH + 48)

/*
 * The name of Heap into Name (Capacity bytes, NUL included; cut to fit),
 * tried in this order:
 *     "the process heap"                        GetProcessHeap()
 *     "the C run-time's heap, msvcrt.dll"        what a loaded C run-time's
 *                                               _get_heap_handle answers
 *     "a heap of sqlite3.dll"                   a loaded module's writable
 *                                               data holds the handle
 *                                               (KestrinIsModuleHeap)
 * and "" when none fits. Returns the name's length.
 */
int KestrinHeapName(HANDLE Heap, char *Name, int Capacity);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_HEAPNAMES_H */
