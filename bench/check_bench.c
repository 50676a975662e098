/*
 * check_bench.c - what a leak check of the host kit (kestrin_check.h) costs
 * per live block: KestrinCheckBegin and KestrinCheckEnd of a heap that holds
 * N blocks and leaks none, against the floor of any check, one HeapWalk of
 * the same heap, measured in the same run.
 *   check_bench [N ...]   (default 10000 100000)
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "kestrin_check.h"
#include "kestrin_lines.h"

static double Seconds(void) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (double)now.QuadPart / (double)frequency.QuadPart;
}

static SIZE_T Walk(HANDLE heap) {
  PROCESS_HEAP_ENTRY entry;
  SIZE_T busy = 0;
  ZeroMemory(&entry, sizeof entry);
  HeapLock(heap);
  while (HeapWalk(heap, &entry))
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
      ++busy;
  HeapUnlock(heap);
  return busy;
}

static int Measure(unsigned long count) {
  HANDLE heap = HeapCreate(0, 0, 0);
  KestrinLeakCheck check;
  KestrinLines lines;
  KestrinError error;
  double start, walk, begin, end;
  unsigned long i;
  int result;
  if (heap == NULL)
    return 1;
  for (i = 0; i < count; ++i)
    if (HeapAlloc(heap, 0, 32) == NULL)
      return 1;
  start = Seconds();
  if (Walk(heap) != count)
    return 1;
  walk = Seconds() - start;
  start = Seconds();
  if (KestrinCheckBegin(&check, heap, NULL, NULL) != ERROR_SUCCESS)
    return 1;
  begin = Seconds() - start;
  KestrinLinesInit(&lines);
  start = Seconds();
  result = KestrinCheckEnd(&check, &lines.Interface, NULL, &error);
  end = Seconds() - start;
  KestrinLinesFree(&lines);
  HeapDestroy(heap);
  if (result != 1)
    return 1;
  printf("%lu live blocks: begin %.3f s, end %.3f s, %.2f us per block; one heap walk %.4f s; "
         "check/walk %.0f\n",
         count, begin, end, 1e6 * (begin + end) / (double)count, walk, (begin + end) / walk);
  return 0;
}

int main(int argc, char **argv) {
  static const char *defaults[] = {"10000", "100000"};
  const char **sizes = argc > 1 ? (const char **)argv + 1 : defaults;
  const int count = argc > 1 ? argc - 1 : 2;
  int i;
  for (i = 0; i < count; ++i)
    if (Measure(strtoul(sizes[i], NULL, 10)) != 0) {
      printf("failed at %s blocks\n", sizes[i]);
      return 1;
    }
  return 0;
}
