/*
 * CHost.c - a C host of Kestrin.dll written from include/ and the README
 * alone: it links the DLL by its import library (no LoadLibrary), writes its
 * logs and gets the library's errors as values through the host kit, and
 * calls every export. It checks what it gets and says "C host: all checks
 * passed" with exit code 0, or names each failed check and exits with 1.
 *   CHost            the checks
 *   CHost --foreign  raises an exception of its own inside a report-list
 *                    method: it must pass the kit untouched and reach the
 *                    program's unhandled-exception filter (exit code 3)
 *   CHost --at-exit  a leak check that runs when main returns; the report
 *                    is printed by the list's EndUpdate
 */
#include <stdio.h>
#include <string.h>

#include "kestrin.h"
#include "kestrin_call.h"
#include "kestrin_check.h"
#include "kestrin_heaplog.h"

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

/* --- a report list: up to 64 lines kept, the rest counted -------------- */

typedef struct Lines {
  IKestrinLines Interface;
  char Text[64][300];
  int Count;
  int RaiseInAdd; /* raise a foreign exception in the first Add */
  int PrintAtEnd; /* print every line in EndUpdate */
} Lines;

static HRESULT __stdcall LinesQuery(IKestrinLines *self, REFIID iid, void **object) {
  (void)self;
  (void)iid;
  *object = NULL;
  return E_NOINTERFACE;
}
static ULONG __stdcall LinesRef(IKestrinLines *self) {
  (void)self;
  return 1;
}
static HRESULT __stdcall LinesGetCount(IKestrinLines *self, int *count) {
  *count = ((Lines *)self)->Count;
  return S_OK;
}
static HRESULT __stdcall LinesInsert(IKestrinLines *self, int index, const char *text, int length) {
  Lines *lines = (Lines *)self;
  int i;
  if (lines->RaiseInAdd) {
    const ULONG_PTR argument = 1234;
    lines->RaiseInAdd = 0;
    RaiseException(0xE0001234u, 0, 1, &argument);
  }
  if (index < 0 || index > lines->Count || length < 0)
    return E_INVALIDARG;
  if (lines->Count == 64)
    return E_OUTOFMEMORY;
  for (i = lines->Count; i > index; --i)
    memcpy(lines->Text[i], lines->Text[i - 1], sizeof lines->Text[i]);
  if (length > (int)sizeof lines->Text[index] - 1)
    length = (int)sizeof lines->Text[index] - 1;
  memcpy(lines->Text[index], text, (size_t)length);
  lines->Text[index][length] = '\0';
  ++lines->Count;
  return S_OK;
}
static HRESULT __stdcall LinesAdd(IKestrinLines *self, const char *text, int length) {
  return LinesInsert(self, ((Lines *)self)->Count, text, length);
}
static HRESULT __stdcall LinesBegin(IKestrinLines *self) {
  (void)self;
  return S_OK;
}
static HRESULT __stdcall LinesEnd(IKestrinLines *self) {
  Lines *lines = (Lines *)self;
  int i;
  if (lines->PrintAtEnd)
    for (i = 0; i < lines->Count; ++i)
      printf("%s\n", lines->Text[i]);
  return S_OK;
}

static const IKestrinLinesVtbl linesTable = {LinesQuery, LinesRef,    LinesRef,   LinesGetCount,
                                             LinesAdd,   LinesInsert, LinesBegin, LinesEnd};

static void NewLines(Lines *lines) {
  memset(lines, 0, sizeof *lines);
  lines->Interface.lpVtbl = &linesTable;
}

static int Contains(const Lines *lines, const char *text) {
  int i;
  for (i = 0; i < lines->Count; ++i)
    if (strstr(lines->Text[i], text) != NULL)
      return 1;
  return 0;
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
  Lines lines;
  KestrinError error;
  char log[MAX_PATH + 1] = "";
  NewLines(&lines);
  lines.RaiseInAdd = 1;
  SetUnhandledExceptionFilter(ForeignReachedTop);
  /* Any two logs: the report's first line goes through Add or Insert, which
     raises. The program's own file will do. */
  GetModuleFileNameA(NULL, log, MAX_PATH);
  KestrinTryAnalyzeMemory(log, log, &lines.Interface, &error);
  printf("the host's own exception was stopped (%s)\n", error.ClassName);
  return 1;
}

static KestrinLeakCheck exitCheck;
static Lines exitLines;

static int AtExit(HANDLE heap) {
  void **object;
  if (KestrinCheckBegin(&exitCheck, heap, NULL) != ERROR_SUCCESS)
    return 1;
  NewLines(&exitLines);
  exitLines.PrintAtEnd = 1;
  if (KestrinCheckAtExit(&exitCheck, &exitLines.Interface) != 0)
    return 1;
  object = (void **)NewBlock(heap, 16);
  object[0] = (void *)hostClass.Methods;
  printf("main returns\n");
  return 0; /* the heap stays: the check at exit still walks it */
}

int main(int argc, char **argv) {
  HANDLE heap = HeapCreate(0, 0, 0);
  KestrinLeakCheck check;
  KestrinError error;
  Lines lines;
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
    return AtExit(heap);

  /* The baseline of the host's heap, then blocks the host forgets. */
  Check(KestrinCheckBegin(&check, heap, NULL) == ERROR_SUCCESS, "the baseline is written");
  object = (void **)NewBlock(heap, 16);
  object[0] = (void *)hostClass.Methods;
  string = (char *)NewBlock(heap, 8 + 6 + 1);
  memcpy(string, "\1\0\0\0\6\0\0\0leaked", 8 + 6 + 1);

  NewLines(&lines);
  result = KestrinCheckEnd(&check, &lines.Interface, NULL, &error);
  Check(result == 0, "the check finds the leaks");
  Check(error.ClassName[0] == '\0', "no error");
  Check(lines.Count == 4, "header, two leak lines, closing line");
  Check(lines.Count > 0 && strcmp(lines.Text[0], "未释放的内存：") == 0, "the leak header");
  Check(Contains(&lines, "Ｃ\tTHostC"), "the object by its class name");
  Check(Contains(&lines, "Ｓ\tleaked"), "the counted string by its text");
  Check(GetFileAttributesA(check.BaselineLog) == INVALID_FILE_ATTRIBUTES, "the logs are deleted");
  Check(KestrinCheckEnd(&check, &lines.Interface, NULL, &error) == -1, "one end per check");

  /* Every export through the kit, and one straight through the header. */
  Check(KestrinTryGetMemoryDesc(object, description, 63, &error) == 2 + 1 + 6 &&
            strcmp(description, "Ｃ\tTHostC") == 0,
        "GetMemoryDesc names the object");
  Check(GetMemoryDesc(NULL, description, 63) == 2 && strcmp(description, "Ｘ") == 0,
        "GetMemoryDesc, called by the import library, on address 0");
  GetTempPathA(MAX_PATH, missing);
  strcat(missing, "KestrinCHost-missing.log");
  NewLines(&lines);
  Check(KestrinTryAnalyzeMemory(missing, missing, &lines.Interface, &error) == -1 &&
            strcmp(error.ClassName, "EWin32FileError") == 0 && strstr(error.Message, "不存在"),
        "AnalyzeMemory's error as a value");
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
