/*
 * kestrin_pages.h - memory of the kit's own, for the kit's sources only:
 * whole pages from the system, never from a heap, so that what the kit
 * keeps never stands in a heap log (the writers, the pairing and the report
 * list take their memory here).
 */
#ifndef KESTRIN_PAGES_H
#define KESTRIN_PAGES_H

#include <windows.h>

/* Bytes of committed, zeroed pages; null when the system refuses them. */
static void *TakePages(SIZE_T bytes) {
  return VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

/* Gives back pages of TakePages; null does nothing. */
static void GivePages(void *pages) {
  if (pages != NULL)
    VirtualFree(pages, 0, MEM_RELEASE);
}

#endif /* KESTRIN_PAGES_H */
