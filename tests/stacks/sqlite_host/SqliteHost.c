/*
 * SqliteHost.c - a small driver of the SQL engine (sqlite3.c, a real C
 * library none of us wrote) that forgets one block of the engine's own
 * allocator, sqlite3_malloc, in a function of its own, and checks that the
 * leak check recording stacks names that function and line, and nothing
 * else, after the engine's whole work in between.
 *
 * Output: the report and the sites, "FAILED: ..." for each check that
 * fails, "passed" at the end. Exit code: 0 passed, 1 failed, 2 the check
 * could not run.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "kestrin_check.h"
#include "kestrin_lines.h"
#include "SqlWork.h"

static void *volatile forgotten;
static int plantLine, failures;

__attribute__((noinline)) static void PlantLeak(void) {
  plantLine = __LINE__ + 1;
  forgotten = sqlite3_malloc(100);
}

static void Check(int ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  KestrinLeakCheck check;
  KestrinCheckOptions options;
  KestrinLines lines, sites;
  KestrinSiteOptions shown = {0, 8, 0};
  KestrinError error;
  char expected[96];
  int i, found = -1;
  /* The engine's first start sets up what stays (its mutexes, its
     configuration). */
  if (SqlWork(100) != SQLITE_OK)
    return 2;
  printf("warmed up\n");
  ZeroMemory(&options, sizeof options);
  options.StackFrames = KESTRIN_CHECK_STACK_FRAMES;
  if (KestrinCheckBegin(&check, KestrinGetCrtHeap(), NULL, &options) != ERROR_SUCCESS)
    return 2;
  Check(SqlWork(3000) == SQLITE_OK, "the engine's work succeeds");
  PlantLeak();
  KestrinLinesInit(&lines);
  KestrinLinesInit(&sites);
  Check(KestrinCheckEnd(&check, &lines.Interface, NULL, &error) == 0, "the leak is found");
  KestrinCheckSites(&check, &shown, &sites.Interface);
  for (i = 0; i < KestrinLinesCount(&lines); ++i)
    printf("%s\n", KestrinLinesGet(&lines, i, NULL));
  for (i = 0; i < KestrinLinesCount(&sites); ++i)
    printf("%s\n", KestrinLinesGet(&sites, i, NULL));
  Check(KestrinLinesCount(&sites) == 2, "one site, the forgotten block's");
  sprintf(expected, "PlantLeak (SqliteHost.c:%d) ", plantLine);
  for (i = 0; i < KestrinLinesCount(&sites); ++i)
    if (strstr(KestrinLinesGet(&sites, i, NULL), expected) != NULL)
      found = i;
  Check(found == 1, "the site names the driver's function and line");
  Check(found == 1 && strstr(KestrinLinesGet(&sites, 1, NULL), "1 block, ") != NULL &&
            strstr(KestrinLinesGet(&sites, 1, NULL), "allocated at sqlite3MemMalloc (sqlite3.c:") !=
                NULL,
        "one block, from the engine's own allocator");
  KestrinCheckFree(&check);
  KestrinLinesFree(&lines);
  KestrinLinesFree(&sites);
  sqlite3_free(forgotten);
  if (failures == 0)
    printf("passed\n");
  return failures == 0 ? 0 : 1;
}
