/*
 * CHost.c - a C host of Kestrin.dll written from include/, hostkit/ and the README
 * alone: it links the DLL by its import library (no LoadLibrary), writes its
 * logs and gets the library's errors as values through the host kit, and
 * calls every export. It checks what it gets and says "C host: all checks
 * passed" with exit code 0, or names each failed check and exits with 1.
 *   CHost            the checks
 *   CHost --foreign  raises an exception of its own inside a report-list
 *                    method: it must pass the kit untouched and reach the
 *                    program's unhandled-exception filter (exit code 3)
 *   CHost --at-exit  a leak check that runs when main returns; the report
 *                    is printed after it
 *   CHost --exit-process FOLDER
 *                    a check at exit with its logs in FOLDER, then the
 *                    program ends by ExitProcess: nothing may stay in FOLDER
 *   CHost --killed FOLDER STAGE EVENT
 *                    a check with its logs in FOLDER that sets the named
 *                    EVENT and waits to be killed inside KestrinCheckEnd:
 *                    STAGE "writing" while the later log is written,
 *                    "paired" or "whole" while the library compares the
 *                    paired or the whole logs (in the report list's Add)
 * Its report list is the kit's (kestrin_lines.h).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrin.h"
#include "kestrin_call.h"
#include "kestrin_check.h"
#include "kestrin_heaplog.h"
#include "kestrin_lines.h"

static int failures;

static void Check(int ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* --- the host's memory: an object with a class record, a counted string -- */

typedef struct ClassName {
  unsigned char Length;
  char Text[15];
} ClassName;

/* The class name's address lies 44 bytes before the address an object's
   first word holds. */
typedef struct ClassRecord {
  const ClassName *Name;
  const void *Other[10];
  const void *Methods[1];
} ClassRecord;

static const ClassName hostName = {6, "THostC"};
static const ClassRecord hostClass = {&hostName, {0}, {0}};

/* --- the report list: the kit's ----------------------------------------- */

static int Contains(const KestrinLines *lines, const char *text) {
  int i;
  for (i = 0; i < KestrinLinesCount(lines); ++i)
    if (strstr(KestrinLinesGet(lines, i, NULL), text) != NULL)
      return 1;
  return 0;
}

static void Print(const KestrinLines *lines) {
  int i;
  for (i = 0; i < KestrinLinesCount(lines); ++i)
    printf("%s\n", KestrinLinesGet(lines, i, NULL));
}

/* The kit's list with its first Add or Insert raising the host's own
   exception: the method table is the kit's, two methods replaced. */
static IKestrinLinesVtbl raisingTable;

static void RaiseOwn(void) {
  const ULONG_PTR argument = 1234;
  RaiseException(0xE0001234u, 0, 1, &argument);
}
static HRESULT __stdcall RaisingAdd(IKestrinLines *self, const char *text, int length) {
  (void)self;
  (void)text;
  (void)length;
  RaiseOwn();
  return E_FAIL;
}
/* Insert of a replaced table: its Add. */
static HRESULT __stdcall InsertAsAdd(IKestrinLines *self, int index, const char *text, int length) {
  (void)index;
  return self->lpVtbl->Add(self, text, length);
}

/* The kit's list with Add and Insert that wait to be killed, the writer's
   progress likewise once the later log is being written. */
static IKestrinLinesVtbl waitingTable;
static HANDLE killEvent;
static int writingLater;

static void WaitToBeKilled(void) {
  SetEvent(killEvent);
  for (;;)
    Sleep(INFINITE);
}
static HRESULT __stdcall WaitingAdd(IKestrinLines *self, const char *text, int length) {
  (void)self;
  (void)text;
  (void)length;
  WaitToBeKilled();
  return E_FAIL;
}
static int __stdcall WaitingProgress(void *context, DWORD phase, SIZE_T done) {
  (void)context;
  (void)phase;
  (void)done;
  if (writingLater)
    WaitToBeKilled();
  return 1;
}

/* --- the modes ---------------------------------------------------------- */

static LONG __stdcall ForeignReachedTop(EXCEPTION_POINTERS *pointers) {
  const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
  if (record->ExceptionCode == 0xE0001234u && record->NumberParameters == 1 &&
      record->ExceptionInformation[0] == 1234) {
    printf("the host's own exception reached its filter untouched\n");
    fflush(stdout);
    ExitProcess(3);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

static void *NewBlock(HANDLE heap, SIZE_T size) {
  void *block = HeapAlloc(heap, HEAP_ZERO_MEMORY, size);
  if (block == NULL) {
    printf("out of memory\n");
    ExitProcess(2);
  }
  return block;
}

static int Foreign(void) {
  KestrinLines lines;
  KestrinError error;
  char log[MAX_PATH + 1] = "";
  KestrinLinesInit(&lines);
  raisingTable = *lines.Interface.lpVtbl;
  raisingTable.Add = RaisingAdd;
  raisingTable.Insert = InsertAsAdd;
  lines.Interface.lpVtbl = &raisingTable;
  SetUnhandledExceptionFilter(ForeignReachedTop);
  /* Any two logs: the report's first line goes through Add or Insert, which
     raises. The program's own file will do. */
  GetModuleFileNameA(NULL, log, MAX_PATH);
  KestrinTryAnalyzeMemory(log, log, &lines.Interface, &error);
  printf("the host's own exception was stopped (%s)\n", error.ClassName);
  return 1;
}

static KestrinLeakCheck exitCheck;
static KestrinLines exitLines;

/* The report printed when the list is read at the end: the list's
   EndUpdate is the kit's, so the host prints after the call. */
static void __cdecl PrintExitReport(void) { Print(&exitLines); }

/* A check at exit; with a folder, the program then ends by ExitProcess,
   which runs no atexit handler: the check's files must go with it. */
static int AtExit(HANDLE heap, const char *folder) {
  void **object;
  if (folder == NULL && atexit(PrintExitReport) != 0)
    return 1;
  if (KestrinCheckBegin(&exitCheck, heap, folder, NULL) != ERROR_SUCCESS)
    return 1;
  KestrinLinesInit(&exitLines);
  if (KestrinCheckAtExit(&exitCheck, &exitLines.Interface) != 0)
    return 1;
  object = (void **)NewBlock(heap, 16);
  object[0] = (void *)hostClass.Methods;
  if (folder != NULL) {
    printf("ExitProcess\n");
    fflush(stdout);
    ExitProcess(0);
  }
  printf("main returns\n");
  return 0; /* the heap stays: the check at exit still walks it */
}

/* A check killed inside KestrinCheckEnd (see the modes above). */
static int Killed(HANDLE heap, const char *folder, const char *stage, const char *event) {
  KestrinHeapLogOptions logOptions;
  KestrinCheckOptions options = {0, NULL, 0};
  KestrinLeakCheck check;
  KestrinLines lines;
  KestrinError error;
  killEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, event);
  if (killEvent == NULL)
    return 1;
  ZeroMemory(&logOptions, sizeof logOptions);
  logOptions.Progress = WaitingProgress;
  options.LogOptions = &logOptions;
  if (KestrinCheckBegin(&check, heap, folder, &options) != ERROR_SUCCESS)
    return 1;
  NewBlock(heap, 24);
  check.WholeLogs = strcmp(stage, "whole") == 0;
  writingLater = strcmp(stage, "writing") == 0;
  KestrinLinesInit(&lines);
  waitingTable = *lines.Interface.lpVtbl;
  waitingTable.Add = WaitingAdd;
  waitingTable.Insert = InsertAsAdd;
  lines.Interface.lpVtbl = &waitingTable;
  KestrinCheckEnd(&check, &lines.Interface, NULL, &error);
  printf("not killed\n");
  return 1;
}

/* A block from malloc, forgotten, is found by a check of the C run-time's
   heap and by one of every heap; where the run-time has a heap of its own,
   a check of the process heap alone does not see it. */
static void MallocLeak(void) {
  const struct {
    HANDLE heap;
    int found;
    const char *what;
  } cases[] = {{KestrinGetCrtHeap(), 1, "the C run-time's heap"},
               {NULL, 1, "every heap"},
               {GetProcessHeap(), 0, "the process heap"}};
  char address[16], what[96];
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KestrinLeakCheck check;
    KestrinLines lines, groups;
    KestrinError error;
    char *leak;
    int result;
    if (!cases[i].found && cases[i].heap == KestrinGetCrtHeap())
      continue;
    sprintf(what, "a malloc leak is %s in %s", cases[i].found ? "found" : "not seen",
            cases[i].what);
    if (KestrinCheckBegin(&check, cases[i].heap, NULL, NULL) != ERROR_SUCCESS) {
      Check(0, what);
      continue;
    }
    check.NoteLeaks = 1;
    leak = (char *)malloc(40);
    if (leak == NULL)
      ExitProcess(2);
    memcpy(leak, "\1\0\0\0\10\0\0\0a malloc", 8 + 8 + 1);
    KestrinLinesInit(&lines);
    KestrinLinesInit(&groups);
    result = KestrinCheckEnd(&check, &lines.Interface, NULL, &error);
    sprintf(address, "%08X\t", (unsigned)(UINT_PTR)leak);
    Check(cases[i].found
              ? result == 0 && Contains(&lines, address) && Contains(&lines, "Ｓ\ta malloc")
              : result >= 0 && !Contains(&lines, address),
          what);
    /* The groups by heap name the run-time's heap, from C. */
    sprintf(what, "the groups by heap name the C run-time's heap (checking %s)", cases[i].what);
    Check(KestrinCheckGroups(&check, KestrinGroupByHeap, 0, &groups.Interface) == S_OK &&
              (!cases[i].found || Contains(&groups, "(the C run-time's heap, msvcrt.dll)")),
          what);
    KestrinCheckFree(&check);
    KestrinLinesFree(&groups);
    KestrinLinesFree(&lines);
    free(leak);
  }
}

int main(int argc, char **argv) {
  HANDLE heap = HeapCreate(0, 0, 0);
  KestrinLeakCheck check;
  KestrinCheckOptions keep = {1, NULL, 0};
  KestrinError error;
  KestrinLines lines;
  void **object;
  char *string, description[64];
  char missing[MAX_PATH + 20], processLog[MAX_PATH + 20], address[16];
  DWORD written;
  int result;

  if (heap == NULL)
    return 2;
  if (argc > 1 && strcmp(argv[1], "--foreign") == 0)
    return Foreign();
  if (argc > 1 && strcmp(argv[1], "--at-exit") == 0)
    return AtExit(heap, NULL);
  if (argc > 2 && strcmp(argv[1], "--exit-process") == 0)
    return AtExit(heap, argv[2]);
  if (argc > 4 && strcmp(argv[1], "--killed") == 0)
    return Killed(heap, argv[2], argv[3], argv[4]);

  /* The baseline of the host's heap, then blocks the host forgets. */
  Check(KestrinCheckBegin(&check, heap, NULL, &keep) == ERROR_SUCCESS, "the baseline is written");
  object = (void **)NewBlock(heap, 16);
  object[0] = (void *)hostClass.Methods;
  string = (char *)NewBlock(heap, 8 + 6 + 1);
  memcpy(string, "\1\0\0\0\6\0\0\0leaked", 8 + 6 + 1);

  KestrinLinesInit(&lines);
  result = KestrinCheckEnd(&check, &lines.Interface, NULL, &error);
  Check(result == 0, "the check finds the leaks");
  Check(error.ClassName[0] == '\0', "no error");
  Check(KestrinLinesCount(&lines) == 4, "header, two leak lines, closing line");
  Check(strcmp(KestrinLinesGet(&lines, 0, NULL), "未释放的内存：") == 0, "the leak header");
  Check(Contains(&lines, "Ｃ\tTHostC"), "the object by its class name");
  Check(Contains(&lines, "Ｓ\tleaked"), "the counted string by its text");
  Check(GetFileAttributesA(check.BaselineLog) != INVALID_FILE_ATTRIBUTES &&
            GetFileAttributesA(check.LaterLog) != INVALID_FILE_ATTRIBUTES,
        "the logs are kept as asked");
  DeleteFileA(check.BaselineLog);
  DeleteFileA(check.LaterLog);
  Check(KestrinCheckEnd(&check, &lines.Interface, NULL, &error) == -1, "one end per check");
  KestrinLinesFree(&lines);
  MallocLeak();

  /* Every export through the kit, and one straight through the header. */
  Check(KestrinTryGetMemoryDesc(object, description, 63, &error) == 2 + 1 + 6 &&
            strcmp(description, "Ｃ\tTHostC") == 0,
        "GetMemoryDesc names the object");
  Check(GetMemoryDesc(NULL, description, 63) == 2 && strcmp(description, "Ｘ") == 0,
        "GetMemoryDesc, called by the import library, on address 0");
  GetTempPathA(MAX_PATH, missing);
  strcat(missing, "KestrinCHost-missing.log");
  KestrinLinesInit(&lines);
  Check(KestrinTryAnalyzeMemory(missing, missing, &lines.Interface, &error) == -1 &&
            strcmp(error.ClassName, "EWin32FileError") == 0 && strstr(error.Message, "不存在"),
        "AnalyzeMemory's error as a value");
  KestrinLinesFree(&lines);
  Check(KestrinTryAnalyzeMemoryAndShow(missing, missing, NULL, &error) == -1 &&
            strcmp(error.ClassName, "EWin32FileError") == 0,
        "AnalyzeMemoryAndShow's error as a value");
  Check(KestrinTryAnalyzeMemory(missing, missing, NULL, &error) == -1 &&
            strcmp(error.ClassName, "EWin32Error") == 0 && error.ErrorCode == (DWORD)E_POINTER,
        "a null list refused as a value");
  /* Every heap of the process, without the library's own. */
  GetTempPathA(MAX_PATH, processLog);
  strcat(processLog, "KestrinCHost-process.log");
  written = KestrinWriteProcessHeapsLog(processLog, NULL);
  Check(written == ERROR_SUCCESS, "the process log is written");
  {
    HANDLE file =
        CreateFileA(processLog, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    const DWORD size = file != INVALID_HANDLE_VALUE ? GetFileSize(file, NULL) : 0;
    char *bytes = (char *)HeapAlloc(GetProcessHeap(), 0, size + 1);
    DWORD got = 0;
    Check(bytes != NULL && ReadFile(file, bytes, size, &got, NULL) && got == size,
          "the process log is read");
    if (bytes != NULL) {
      bytes[got] = '\0';
      sprintf(address, "%08X\t", (unsigned)(UINT_PTR)object);
      Check(strstr(bytes, address) != NULL, "the process log holds the host's block");
      HeapFree(GetProcessHeap(), 0, bytes);
    }
    if (file != INVALID_HANDLE_VALUE)
      CloseHandle(file);
    DeleteFileA(processLog);
  }

  HeapDestroy(heap);
  if (failures != 0)
    return 1;
  printf("C host: all checks passed\n");
  return 0;
}
