/*
 * ClangCheckHost.c - a program whose code and whose copy of the kit's
 * allocation recorder are built as a clang user builds them: clang for
 * MinGW at -O2 with CodeView debug information and a PDB (lld), which
 * writes no unwind table for C. It checks its own work with stacks, leaks
 * two blocks in functions of its own and one in a callback that qsort, in
 * the C run-time, calls; each must be named at its line, with nothing else,
 * and an exception of its own must come back to it afterwards.
 *
 * Output: the sites, "FAILED: ..." for each check that fails, "passed" at
 * the end. Exit code: 0 passed, 1 failed, 2 the check could not run.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "kestrin_check.h"
#include "kestrin_lines.h"
#include "OwnException.h"

static void *volatile kept[3];
static int bufferLine, nameLine, compareLine, failures;

__attribute__((noinline)) static void MakeBuffer(void) {
  bufferLine = __LINE__ + 1;
  kept[0] = malloc(100);
}

__attribute__((noinline)) static void KeepName(const char *name) {
  nameLine = __LINE__ + 1;
  kept[1] = _strdup(name);
}

/* The comparison qsort calls back: it forgets one block on its first call. */
static int CompareInts(const void *a, const void *b) {
  if (kept[2] == NULL) {
    compareLine = __LINE__ + 1;
    kept[2] = malloc(24);
  }
  return *(const int *)a - *(const int *)b;
}

static void Check(int ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* Whether a line of Sites holds Count, Bytes and "Function (ClangCheckHost.c:Line) " then " \xA1\xFB ". */
static int Named(const KestrinLines *sites, const char *amount, const char *function, int line) {
  char expected[128];
  int i;
  sprintf(expected, "%s, allocated at %s (ClangCheckHost.c:%d) \xA1\xFB ", amount, function, line);
  for (i = 0; i < KestrinLinesCount(sites); ++i)
    if (strstr(KestrinLinesGet(sites, i, NULL), expected) != NULL)
      return 1;
  return 0;
}

int main(void) {
  static KestrinLeakCheck check;
  KestrinCheckOptions options;
  KestrinLines lines, sites;
  KestrinSiteOptions shown = {0, 3, 0};
  KestrinError error;
  int numbers[64], i;
  for (i = 0; i < 64; ++i)
    numbers[i] = (i * 37) % 64;
  printf("warmed up\n");
  ZeroMemory(&options, sizeof options);
  options.StackFrames = KESTRIN_CHECK_STACK_FRAMES;
  if (KestrinCheckBegin(&check, KestrinGetCrtHeap(), NULL, &options) != ERROR_SUCCESS)
    return 2;
  MakeBuffer();
  KeepName("clang's name");
  qsort(numbers, 64, sizeof numbers[0], CompareInts);
  KestrinLinesInit(&lines);
  KestrinLinesInit(&sites);
  Check(KestrinCheckEnd(&check, &lines.Interface, NULL, &error) == 0, "the leaks are found");
  KestrinCheckSites(&check, &shown, &sites.Interface);
  for (i = 0; i < KestrinLinesCount(&sites); ++i)
    printf("%s\n", KestrinLinesGet(&sites, i, NULL));
  Check(KestrinLinesCount(&sites) == 4, "three sites");
  Check(KestrinLinesCount(&sites) > 0 &&
            strstr(KestrinLinesGet(&sites, 0, NULL), "3 blocks, 137 bytes at 3 sites") != NULL,
        "three blocks, 137 bytes");
  Check(Named(&sites, "1 block, 100 bytes", "MakeBuffer", bufferLine), "the buffer at its line");
  Check(Named(&sites, "1 block, 13 bytes", "KeepName", nameLine), "the name at its line");
  Check(Named(&sites, "1 block, 24 bytes", "CompareInts", compareLine),
        "the callback's block at its line");
  KestrinCheckFree(&check);
  KestrinLinesFree(&lines);
  KestrinLinesFree(&sites);
  Check(OwnExceptionReturns(), "the program's own exception comes back to it");
  Check(GetModuleHandleA("dbghelp.dll") == NULL, "dbghelp is unloaded");
  for (i = 0; i < 3; ++i)
    free(kept[i]);
  if (failures == 0)
    printf("passed\n");
  return failures == 0 ? 0 : 1;
}
