/*
 * kestrin_lines.h - a ready report list for C hosts: an IKestrinLines that
 * keeps every line the library gives it, so a host writes no method table.
 *
 * Part of the host kit: plain C, compiled into the host (add
 * kestrin_lines.c). Its memory comes from the system (VirtualAlloc), never
 * from a heap: a list that lives across a leak check adds nothing to the
 * logs, whichever heaps they walk.
 *
 *     KestrinLines lines;
 *     KestrinLinesInit(&lines);
 *     KestrinTryAnalyzeMemory(later, baseline, &lines.Interface, &error);
 *     for (i = 0; i < KestrinLinesCount(&lines); ++i)
 *       puts(KestrinLinesGet(&lines, i, NULL));
 *     KestrinLinesFree(&lines);
 */
#ifndef KESTRIN_LINES_H
#define KESTRIN_LINES_H

#include "kestrin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pass &Interface to the library. The other members are the list's own. */
typedef struct KestrinLines {
  IKestrinLines Interface;
  char *Text; /* every line's bytes, each followed by a NUL */
  SIZE_T TextUsed, TextCapacity;
  DWORD *Entries;      /* per line: the offset of its bytes in Text, its length */
  int Count, Capacity; /* lines, and the room in Entries */
} KestrinLines;

/* An empty list (takes no memory until the first line). */
void KestrinLinesInit(KestrinLines *Lines);

/* The number of lines. */
int KestrinLinesCount(const KestrinLines *Lines);

/* Line Index (0 = the first) as the library gave it, GBK bytes followed by
   a NUL; its length in bytes goes to *Length (may be null) and counts any
   NUL inside the line. Null when Index is out of range. The pointer is
   valid until the next change of the list. */
const char *KestrinLinesGet(const KestrinLines *Lines, int Index, int *Length);

/* Gives back all the list's memory and leaves it empty and usable. */
void KestrinLinesFree(KestrinLines *Lines);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_LINES_H */
