/*
 * CheckStacksHost.c - a C program that checks its own work with the kit's
 * leak check recording stacks, as a user's program does, and checks what
 * the check names: each planted leak at its function and line, with its
 * callers, the sites' totals and order, the blocks without a stack, the
 * library's own lines the same as in a check without stacks, threads that
 * allocate while the logs are written, recursion deeper than the frames
 * recorded, a DWARF 5 DLL and a PDB DLL as callers, and nothing of the
 * recording left afterwards (then it raises and handles an exception of its
 * own). Built at -O0 with DWARF 4 and at -O2 with GCC's default (DWARF 5).
 *
 * Usage: CheckStacksHost [MODE]; every mode prints its report, a line
 * "FAILED: ..." for each check that fails, and "passed MODE" at the end.
 * Exit code: 0 passed, 1 a check failed, 2 the check could not run.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "kestrin_allocstacks.h"
#include "kestrin_check.h"
#include "kestrin_lines.h"
#include "kestrin_stackwalk.h"
#include "OwnException.h"
#include "sites/StackSites.h"

#define NOINLINE __attribute__((noinline))

static int failures;
static void *volatile kept[64];
static volatile int work;

static void Check(int ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* Report lines are GBK: printed as UTF-8. */
static void PrintGbk(const char *gbk, int length) {
  WCHAR wide[8192];
  char utf8[3 * 8192];
  int count = MultiByteToWideChar(936, 0, gbk, length, wide, 8192);
  count = WideCharToMultiByte(CP_UTF8, 0, wide, count, utf8, sizeof utf8, NULL, NULL);
  fwrite(utf8, 1, (size_t)count, stdout);
  fputc('\n', stdout);
}

static void PrintLines(const KestrinLines *lines) {
  int i, length;
  for (i = 0; i < KestrinLinesCount(lines); ++i) {
    const char *line = KestrinLinesGet(lines, i, &length);
    PrintGbk(line, length);
  }
}

/* The index of the first line holding all of the texts (null-ended), -1 when none. */
static int FindLine(const KestrinLines *lines, const char *const *texts) {
  int i, t;
  for (i = 0; i < KestrinLinesCount(lines); ++i) {
    const char *line = KestrinLinesGet(lines, i, NULL);
    for (t = 0; texts[t] != NULL && strstr(line, texts[t]) != NULL; ++t) {
    }
    if (texts[t] == NULL)
      return i;
  }
  return -1;
}

/* "Function (CheckStacksHost.c:LINE)" */
static const char *At(char *text, const char *function, int line) {
  sprintf(text, "%s (CheckStacksHost.c:%d)", function, line);
  return text;
}

/* --- the planted sites --------------------------------------------------- */

static int nodeLine, tableLine, growLine, nameLine, workLine, leafLine, recurseLine, threadLine;

NOINLINE static void *MakeNode(void) {
  ++work;
  nodeLine = __LINE__ + 1;
  void *node = malloc(86);
  ++work;
  return node;
}

NOINLINE static void *MakeTable(void) {
  ++work;
  tableLine = __LINE__ + 1;
  void *table = calloc(10, 40);
  ++work;
  return table;
}

NOINLINE static void *GrowBuffer(void *buffer) {
  ++work;
  growLine = __LINE__ + 1;
  void *grown = realloc(buffer, 3000);
  ++work;
  return grown;
}

NOINLINE static char *CopyName(const char *name) {
  ++work;
  nameLine = __LINE__ + 1;
  char *copy = _strdup(name);
  ++work;
  return copy;
}

/* The work checked: 12 nodes, a table, a buffer grown, a name copied, all
   kept; blocks freed again; one block from the heap's own function, which
   the recording does not see. */
NOINLINE static void Workload(void) {
  int i;
  void *freed = malloc(500);
  void *buffer = malloc(16);
  ++work;
  for (i = 0; i < 12; ++i) {
    workLine = __LINE__ + 1;
    kept[i] = MakeNode();
  }
  kept[12] = MakeTable();
  kept[13] = GrowBuffer(buffer);
  kept[14] = CopyName("the name copied");
  kept[15] = HeapAlloc(KestrinGetCrtHeap(), 0, 7);
  free(freed);
  ++work;
}

static void FreeKept(void) {
  int i;
  for (i = 0; i < 16; ++i) {
    if (i == 15)
      HeapFree(KestrinGetCrtHeap(), 0, kept[i]);
    else
      free(kept[i]);
    kept[i] = NULL;
  }
}

/* Runs Workload under a check (with stacks or not) into Lines; the check
   ends before it returns, its sites into Sites when given. */
static int CheckedWorkload(int frames, KestrinLines *lines, KestrinLines *sites,
                           const KestrinSiteOptions *siteOptions) {
  KestrinLeakCheck check;
  KestrinCheckOptions options;
  KestrinError error;
  int result;
  ZeroMemory(&options, sizeof options);
  options.StackFrames = frames;
  if (KestrinCheckBegin(&check, KestrinGetCrtHeap(), NULL, &options) != ERROR_SUCCESS)
    return -1;
  Check(KestrinAllocStacksActive() == (frames != 0), "the recording runs with the check");
  Workload();
  result = KestrinCheckEnd(&check, &lines->Interface, NULL, &error);
  Check(!KestrinAllocStacksActive(), "the recording ends with the check");
  if (result < 0)
    PrintGbk(error.Message, lstrlenA(error.Message));
  if (sites != NULL)
    Check(KestrinCheckSites(&check, siteOptions, &sites->Interface) == S_OK, "the sites are written");
  KestrinCheckFree(&check);
  return result;
}

/* The library's lines with each address (the first eight bytes of a leak line) left out. */
static void Unaddressed(const KestrinLines *lines, KestrinLines *out) {
  int i, length;
  for (i = 0; i < KestrinLinesCount(lines); ++i) {
    const char *line = KestrinLinesGet(lines, i, &length);
    const int skip = length > 8 && line[8] == '\t' ? 8 : 0;
    out->Interface.lpVtbl->Add(&out->Interface, line + skip, length - skip);
  }
}

static int SameLines(const KestrinLines *a, const KestrinLines *b) {
  int i, la, lb;
  if (KestrinLinesCount(a) != KestrinLinesCount(b))
    return 0;
  for (i = 0; i < KestrinLinesCount(a); ++i) {
    const char *x = KestrinLinesGet(a, i, &la), *y = KestrinLinesGet(b, i, &lb);
    if (la != lb || memcmp(x, y, (size_t)la) != 0)
      return 0;
  }
  return 1;
}

static void Sites(void) {
  KestrinLines plain, stacked, sites, stacks, a, b;
  KestrinSiteOptions withStacks = {0, 0, 1};
  char f1[128], f2[128], f3[128], f4[128], f5[128];
  int at, i;
  KestrinLinesInit(&plain);
  KestrinLinesInit(&stacked);
  KestrinLinesInit(&sites);
  KestrinLinesInit(&stacks);
  KestrinLinesInit(&a);
  KestrinLinesInit(&b);
  /* A first run sets up what stays (stdio, the run-time's own records). */
  Workload();
  FreeKept();
  printf("warmed up\n");

  Check(CheckedWorkload(0, &plain, NULL, NULL) == 0, "the check without stacks finds the leaks");
  FreeKept();
  Check(CheckedWorkload(KESTRIN_CHECK_STACK_FRAMES, &stacked, &sites, NULL) == 0,
        "the check with stacks finds the leaks");
  FreeKept();
  Unaddressed(&plain, &a);
  Unaddressed(&stacked, &b);
  Check(SameLines(&a, &b), "the library's lines are those of a check without stacks");
  PrintLines(&stacked);
  PrintLines(&sites);
  {
    const char *heading[] = {"Leaks by allocation site: 16 blocks, 4,455 bytes at 5 sites", NULL};
    const char *grown[] = {"1 block, 3,000 bytes, allocated at ", At(f1, "GrowBuffer", growLine),
                           " ← ", NULL};
    const char *nodes[] = {"12 blocks, 1,032 bytes, allocated at ", At(f2, "MakeNode", nodeLine),
                           " ← ", NULL, NULL};
    const char *table[] = {"1 block, 400 bytes, allocated at ", At(f3, "MakeTable", tableLine), NULL};
    const char *name[] = {"1 block, 16 bytes, allocated at ", At(f4, "CopyName", nameLine), NULL};
    const char *none[] = {"1 block, 7 bytes, with no recorded stack", NULL};
    Check(FindLine(&sites, heading) == 0, "the heading counts every leak");
    Check(FindLine(&sites, grown) == 1, "realloc's block first, the largest total");
    Check(FindLine(&sites, nodes) == 2, "the twelve nodes in one site, second");
    Check(FindLine(&sites, table) == 3, "calloc's table third");
    Check(FindLine(&sites, name) == 4, "_strdup's copy fourth");
    Check(FindLine(&sites, none) == 5, "the heap's own block has no stack, last");
    nodes[3] = At(f5, "Workload", workLine);
    Check(FindLine(&sites, nodes) == 2, "the node's site names its caller's line");
  }
  Check(CheckedWorkload(KESTRIN_CHECK_STACK_FRAMES, &stacked, &stacks, &withStacks) == 0,
        "a check with stacks again");
  FreeKept();
  PrintLines(&stacks);
  {
    const char *nodes[] = {"12 blocks", At(f1, "MakeNode", nodeLine), NULL};
    const char *frame[] = {"      MakeNode (CheckStacksHost.c:", NULL};
    const char *caller[] = {"      Workload (CheckStacksHost.c:", NULL};
    at = FindLine(&stacks, nodes);
    Check(at >= 0 && FindLine(&stacks, frame) == at + 1, "a site's line is followed by its stack");
    Check(at >= 0 && at + 2 < KestrinLinesCount(&stacks) &&
              strncmp(KestrinLinesGet(&stacks, at + 2, NULL), caller[0], strlen(caller[0])) == 0,
          "the stack goes on to the callers");
    i = FindLine(&stacks, frame);
    Check(i >= 0 && strstr(KestrinLinesGet(&stacks, i, NULL), "CheckStacksHost") != NULL,
          "a frame of the stack names its module");
  }
  KestrinLinesFree(&plain);
  KestrinLinesFree(&stacked);
  KestrinLinesFree(&sites);
  KestrinLinesFree(&stacks);
  KestrinLinesFree(&a);
  KestrinLinesFree(&b);
}

/* --- an exception of the host's own from its list -------------------------- */

static HRESULT __stdcall RaisingAdd(IKestrinLines *self, const char *text, int length) {
  (void)self;
  (void)text;
  (void)length;
  RaiseException(OWN_CODE, 0, 0, NULL);
  return S_OK;
}

static HRESULT __stdcall RaisingInsert(IKestrinLines *self, int index, const char *text, int length) {
  (void)index;
  return RaisingAdd(self, text, length);
}

typedef struct RaisingEnd {
  KestrinLeakCheck *Check;
  KestrinLines *Lines;
} RaisingEnd;

static void EndRaising(void *context) {
  RaisingEnd *end = (RaisingEnd *)context;
  KestrinError error;
  KestrinCheckEnd(end->Check, &end->Lines->Interface, NULL, &error);
}

/* The list raises inside KestrinCheckEnd: the exception passes, the check
   goes on recording, and a second KestrinCheckEnd names what leaked since
   the baseline, before and after the first. (What the abandoned comparison
   itself left, given out while the recording was suspended, has no stack.) */
static void ListRaises(void) {
  KestrinLeakCheck check;
  KestrinCheckOptions options;
  KestrinLines raising, lines, sites;
  IKestrinLinesVtbl table;
  RaisingEnd end;
  EXCEPTION_RECORD caught;
  KestrinGuardCall call = {EndRaising, TakeOwn, NULL, NULL};
  KestrinError error;
  char f1[128], f2[128];
  Workload();
  FreeKept();
  ZeroMemory(&options, sizeof options);
  options.StackFrames = KESTRIN_CHECK_STACK_FRAMES;
  KestrinLinesInit(&raising);
  KestrinLinesInit(&lines);
  KestrinLinesInit(&sites);
  table = *raising.Interface.lpVtbl;
  table.Add = RaisingAdd;
  table.Insert = RaisingInsert;
  raising.Interface.lpVtbl = &table;
  if (KestrinCheckBegin(&check, KestrinGetCrtHeap(), NULL, &options) != ERROR_SUCCESS) {
    Check(0, "the check begins");
    return;
  }
  kept[20] = MakeNode();
  end.Check = &check;
  end.Lines = &raising;
  call.Context = &end;
  Check(KestrinRunGuarded(&call, &caught) == 0 && caught.ExceptionCode == OWN_CODE,
        "the list's exception passes the check");
  Check(KestrinAllocStacksActive(), "the check records on");
  kept[21] = MakeTable();
  Check(KestrinCheckEnd(&check, &lines.Interface, NULL, &error) == 0, "the check ends again");
  KestrinCheckSites(&check, NULL, &sites.Interface);
  PrintLines(&sites);
  {
    const char *node[] = {"1 block, 86 bytes, allocated at ", At(f1, "MakeNode", nodeLine), NULL};
    const char *table[] = {"1 block, 400 bytes, allocated at ", At(f2, "MakeTable", tableLine), NULL};
    Check(FindLine(&sites, node) > 0, "the block before the exception is named");
    Check(FindLine(&sites, table) > 0, "the block after it is named");
  }
  KestrinCheckFree(&check);
  free(kept[20]);
  free(kept[21]);
  KestrinLinesFree(&lines);
  KestrinLinesFree(&sites);
}

/* --- recursion deeper than the frames recorded ---------------------------- */

NOINLINE static void *Leaf(void) {
  ++work;
  leafLine = __LINE__ + 1;
  void *block = malloc(24);
  ++work;
  return block;
}

NOINLINE static void *Recurse(int depth) {
  void *block;
  ++work;
  recurseLine = __LINE__ + 1;
  block = depth == 0 ? Leaf() : Recurse(depth - 1);
  ++work;
  return block;
}

static int CountLines(const KestrinLines *lines, const char *text) {
  int i, count = 0;
  for (i = 0; i < KestrinLinesCount(lines); ++i)
    count += strstr(KestrinLinesGet(lines, i, NULL), text) != NULL;
  return count;
}

static void Deep(void) {
  KestrinLeakCheck check;
  KestrinCheckOptions options;
  KestrinLines lines, sites;
  KestrinSiteOptions withStacks = {0, 4, 1};
  KestrinError error;
  char f1[128], f2[128];
  ZeroMemory(&options, sizeof options);
  options.StackFrames = KESTRIN_STACK_MAX_FRAMES;
  KestrinLinesInit(&lines);
  KestrinLinesInit(&sites);
  free(Recurse(3));
  printf("warmed up\n");
  if (KestrinCheckBegin(&check, KestrinGetCrtHeap(), NULL, &options) != ERROR_SUCCESS) {
    Check(0, "the check begins");
    return;
  }
  kept[0] = Recurse(100);
  kept[1] = Recurse(200);
  Check(KestrinCheckEnd(&check, &lines.Interface, NULL, &error) == 0, "the deep leaks are found");
  KestrinCheckSites(&check, &withStacks, &sites.Interface);
  PrintLines(&sites);
  {
    const char *site[] = {"2 blocks, 48 bytes, allocated at ", At(f1, "Leaf", leafLine), " ← ",
                          At(f2, "Recurse", recurseLine), NULL};
    Check(FindLine(&sites, site) == 1, "both depths are one site: the frames recorded are the same");
    const int levels = CountLines(&sites, "      Recurse (CheckStacksHost.c:");
    Check(levels >= KESTRIN_STACK_MAX_FRAMES - 8 && levels < KESTRIN_STACK_MAX_FRAMES,
          "the stack stops at the frames recorded");
  }
  KestrinCheckFree(&check);
  free(kept[0]);
  free(kept[1]);
  KestrinLinesFree(&lines);
  KestrinLinesFree(&sites);
}

/* --- threads that allocate while the logs are written ---------------------- */

enum { Threads = 4, ThreadLeaks = 25 };
static volatile LONG stopping;
static void *volatile threadKept[Threads][ThreadLeaks];

NOINLINE static void *ThreadLeak(size_t size) {
  ++work;
  threadLine = __LINE__ + 1;
  void *block = malloc(size);
  ++work;
  return block;
}

NOINLINE static void Churn(int round) {
  char *text = (char *)malloc(32 + (size_t)(round % 64));
  char *copy;
  if (text == NULL)
    return;
  sprintf(text, "round %d", round);
  copy = _strdup(text);
  text = (char *)realloc(text, 200);
  free(copy);
  free(text);
}

static DWORD WINAPI Allocating(void *context) {
  const int index = (int)(INT_PTR)context;
  int round = 0, planted = 0;
  while (!stopping || planted < ThreadLeaks) {
    Churn(round++);
    if (planted < ThreadLeaks && (stopping || round % 400 == 0))
      threadKept[index][planted++] = ThreadLeak(40);
  }
  return 0;
}

static void ThreadsWhileLogging(void) {
  KestrinLeakCheck check;
  KestrinCheckOptions options;
  KestrinLines lines, sites;
  KestrinError error;
  HANDLE threads[Threads];
  char f1[128];
  int i, j;
  ZeroMemory(&options, sizeof options);
  options.StackFrames = KESTRIN_CHECK_STACK_FRAMES;
  KestrinLinesInit(&lines);
  KestrinLinesInit(&sites);
  Churn(0);
  free(ThreadLeak(40));
  printf("warmed up\n");
  for (i = 0; i < Threads; ++i) {
    threads[i] = CreateThread(NULL, 0, Allocating, (void *)(INT_PTR)i, CREATE_SUSPENDED, NULL);
    if (threads[i] == NULL)
      ExitProcess(2);
  }
  /* The threads start before the baseline and go on through both logs. */
  for (i = 0; i < Threads; ++i)
    ResumeThread(threads[i]);
  Sleep(10);
  if (KestrinCheckBegin(&check, KestrinGetCrtHeap(), NULL, &options) != ERROR_SUCCESS) {
    Check(0, "the check begins");
    ExitProcess(2);
  }
  Sleep(50);
  Check(KestrinCheckEnd(&check, &lines.Interface, NULL, &error) >= 0, "the check ends");
  InterlockedExchange(&stopping, 1);
  WaitForMultipleObjects(Threads, threads, TRUE, INFINITE);
  for (i = 0; i < Threads; ++i)
    CloseHandle(threads[i]);
  KestrinCheckSites(&check, NULL, &sites.Interface);
  PrintLines(&sites);
  {
    const char *site[] = {" bytes, allocated at ", At(f1, "ThreadLeak", threadLine), NULL};
    const char *churn[] = {"allocated at Churn (CheckStacksHost.c:", NULL};
    const char *none[] = {"with no recorded stack", NULL};
    const int at = FindLine(&sites, site);
    Check(at > 0, "the threads' leaks logged are named at their line");
    Check(FindLine(&sites, none) < 0, "every leak of the threads has its stack");
    (void)churn;
  }
  for (i = 0; i < Threads; ++i)
    for (j = 0; j < ThreadLeaks; ++j)
      free(threadKept[i][j]);
  KestrinCheckFree(&check);
  KestrinLinesFree(&lines);
  KestrinLinesFree(&sites);
}

/* --- callers in DLLs: DWARF 5 by GCC, a PDB by clang and lld ------------------ */

static void Modules(void) {
  static const struct {
    const char *module;
    const char *file;
  } cases[] = {{"StackSites_c_O2_d5.dll", "StackSites.c"}, {"PdbSites.dll", "StackSites.c"}};
  size_t c;
  for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    KestrinLeakCheck check;
    KestrinCheckOptions options;
    KestrinLines lines, sites;
    KestrinError error;
    SitesLines where;
    char text[160], what[160];
    const HMODULE module = LoadLibraryA(cases[c].module);
    void *(*allocate)(SitesAllocator, size_t);
    void (*getLines)(SitesLines *);
    if (module == NULL) {
      sprintf(what, "%s loads", cases[c].module);
      Check(0, what);
      continue;
    }
    allocate = (void *(*)(SitesAllocator, size_t))(void *)GetProcAddress(module, "SitesAllocate");
    getLines = (void (*)(SitesLines *))(void *)GetProcAddress(module, "SitesGetLines");
    getLines(&where);
    ZeroMemory(&options, sizeof options);
    options.StackFrames = KESTRIN_CHECK_STACK_FRAMES;
    KestrinLinesInit(&lines);
    KestrinLinesInit(&sites);
    free(allocate(malloc, 8));
    if (KestrinCheckBegin(&check, KestrinGetCrtHeap(), NULL, &options) == ERROR_SUCCESS) {
      kept[0] = allocate(malloc, 72);
      KestrinCheckEnd(&check, &lines.Interface, NULL, &error);
      KestrinCheckSites(&check, NULL, &sites.Interface);
      PrintLines(&sites);
      sprintf(text, "(%s:%d) ← ", cases[c].file, where.Make);
      {
        const char *site[] = {"1 block, 72 bytes, allocated at ", text, NULL};
        sprintf(what, "the leak of %s is named at its line", cases[c].module);
        Check(FindLine(&sites, site) == 1, what);
      }
      KestrinCheckFree(&check);
      free(kept[0]);
    }
    KestrinLinesFree(&lines);
    KestrinLinesFree(&sites);
    FreeLibrary(module);
  }
}

/* --- afterwards ------------------------------------------------------------ */

/* Nothing of the recording stays: the run-time's heap functions are the
   system's again, no module of the kit's is loaded, and an exception of the
   program's own comes back to it. */
static void NothingLeft(HMODULE dbghelpBefore) {
  void *block = malloc(10);
  Check(!KestrinAllocStacksActive(), "no recording is left");
  Check(GetModuleHandleA("dbghelp.dll") == dbghelpBefore, "dbghelp is not left loaded");
  Check(KestrinAllocStackId(block) == 0, "a block after the check has no record");
  free(block);
  Check(OwnExceptionReturns(), "the program's own exception comes back to it");
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "sites";
  const HMODULE dbghelpBefore = GetModuleHandleA("dbghelp.dll");
  if (strcmp(mode, "sites") == 0)
    Sites();
  else if (strcmp(mode, "deep") == 0)
    Deep();
  else if (strcmp(mode, "threads") == 0)
    ThreadsWhileLogging();
  else if (strcmp(mode, "modules") == 0)
    Modules();
  else if (strcmp(mode, "raising") == 0)
    ListRaises();
  else
    return 2;
  NothingLeft(dbghelpBefore);
  if (failures == 0)
    printf("passed %s\n", mode);
  return failures == 0 ? 0 : 1;
}
