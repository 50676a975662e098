/*
 * sqlite_bench.c - what recording the stacks of a check costs a real C
 * program: the SQL engine's work (tests/stacks/sqlite_host/SqlWork.h, on the
 * amalgamation sqlite3.c) timed plain and inside a leak check that records
 * up to FRAMES frames a block, the two in turns, ROUNDS times each; and the
 * recording's memory a live block, at 100,000 blocks of the run-time's heap.
 * Prints "key value" lines for bench/sqlite_bench.sh.
 * Usage: sqlite_bench ROWS ROUNDS FRAMES
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "kestrin_allocstacks.h"
#include "kestrin_check.h"
#include "sqlite_host/SqlWork.h"

static double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return (double)(to.QuadPart - from.QuadPart) / (double)frequency.QuadPart;
}

/* One run of the work, recording or not; its seconds, or -1 on an error. */
static double Run(int rows, int frames) {
  KestrinLeakCheck check;
  KestrinCheckOptions options;
  LARGE_INTEGER from, to;
  int result;
  ZeroMemory(&options, sizeof options);
  options.StackFrames = frames;
  if (frames != 0 && KestrinCheckBegin(&check, KestrinGetCrtHeap(), NULL, &options) != ERROR_SUCCESS)
    return -1;
  QueryPerformanceCounter(&from);
  result = SqlWork(rows);
  QueryPerformanceCounter(&to);
  if (frames != 0)
    KestrinCheckFree(&check);
  return result == SQLITE_OK ? Seconds(from, to) : -1;
}

static int Compare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  enum { MostRounds = 64, Blocks = 100000 };
  const int rows = argc > 1 ? atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? atoi(argv[2]) : 7;
  const int frames = argc > 3 ? atoi(argv[3]) : KESTRIN_CHECK_STACK_FRAMES;
  double plain[MostRounds], stacks[MostRounds];
  static void *blocks[Blocks];
  SIZE_T live, blockBytes, stackBytes;
  int i;
  if (rounds > MostRounds)
    rounds = MostRounds;
  Run(rows / 10, 0); /* the engine's first start */
  for (i = 0; i < rounds; ++i) {
    plain[i] = Run(rows, 0);
    stacks[i] = Run(rows, frames);
    if (plain[i] < 0 || stacks[i] < 0)
      return 2;
  }
  qsort(plain, (size_t)rounds, sizeof plain[0], Compare);
  qsort(stacks, (size_t)rounds, sizeof stacks[0], Compare);
  printf("rows %d\nframes %d\nplain_s %.4f\nstacks_s %.4f\n", rows, frames, plain[rounds / 2],
         stacks[rounds / 2]);

  if (KestrinAllocStacksStart((unsigned)frames) != ERROR_SUCCESS)
    return 2;
  for (i = 0; i < Blocks; ++i)
    blocks[i] = malloc(16 + (size_t)(i % 7));
  KestrinAllocStacksUsage(&live, &blockBytes, &stackBytes);
  for (i = 0; i < Blocks; ++i)
    free(blocks[i]);
  KestrinAllocStacksEnd();
  printf("live_blocks %lu\nblock_bytes %lu\nstack_bytes %lu\n", (unsigned long)live,
         (unsigned long)blockBytes, (unsigned long)stackBytes);
  return 0;
}
