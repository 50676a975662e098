/*
 * kestrin_check.c - the leak check of kestrin_check.h over the heap-log
 * writers and the guarded calls.
 *
 * Between the two calls the baseline is held open with its deletion
 * pending (the file's disposition set): the system deletes a file so marked
 * when its last handle closes, and every handle of a process is closed when
 * it ends, however it ends. KestrinCheckEnd clears the mark before anything
 * else reads the file.
 */
#include "kestrin_check.h"

#include <stdlib.h>

#include "kestrin_pair.h"

static DWORD WriteLog(const KestrinLeakCheck *check, const char *name) {
  const HANDLE heap = check->Heap;
  if (heap != NULL)
    return KestrinWriteHeapsLogEx(&heap, 1, name, &check->LogOptions);
  return KestrinWriteProcessHeapsLogEx(name, NULL, &check->LogOptions);
}

/* The deletion mark of an open file (SetFileInformationByHandle with
   FileDispositionInfo, looked up so that the kit builds for any Windows
   version a host targets). */
typedef struct DispositionInfo {
  BOOLEAN DeleteFile;
} DispositionInfo;
typedef BOOL(WINAPI *SetFileInformationFn)(HANDLE, int, void *, DWORD);
enum { FileDispositionClass = 4 };

static BOOL SetDeletePending(HANDLE file, BOOLEAN pending) {
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const FARPROC found =
      kernel != NULL ? GetProcAddress(kernel, "SetFileInformationByHandle") : NULL;
  SetFileInformationFn setInformation;
  DispositionInfo info;
  if (found == NULL) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  setInformation = (SetFileInformationFn)(void *)found;
  info.DeleteFile = pending;
  return setInformation(file, FileDispositionClass, &info, sizeof info);
}

/* Holds the baseline open, marked for deletion. Where the system cannot
   mark it, the check goes on without the hold (the file then stays should
   the program end without the check, as a log always did). */
static void HoldBaseline(KestrinLeakCheck *check) {
  const HANDLE file = CreateFileA(check->BaselineLog, DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return;
  if (SetDeletePending(file, TRUE))
    check->BaselineHold = file;
  else
    CloseHandle(file);
}

/* Ends the hold, leaving the baseline in place; ERROR_SUCCESS or why not. */
static DWORD ReleaseBaseline(KestrinLeakCheck *check) {
  DWORD error = ERROR_SUCCESS;
  if (check->BaselineHold == NULL)
    return ERROR_SUCCESS;
  if (!SetDeletePending(check->BaselineHold, FALSE))
    error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED;
  CloseHandle(check->BaselineHold);
  check->BaselineHold = NULL;
  return error;
}

DWORD KestrinCheckBegin(KestrinLeakCheck *check, HANDLE heap, const char *folder,
                        const KestrinCheckOptions *options) {
  DWORD error;
  if (check == NULL)
    return ERROR_INVALID_PARAMETER;
  ZeroMemory(check, sizeof *check);
  check->Heap = heap;
  if (options != NULL) {
    check->KeepLogs = options->KeepLogs;
    if (options->LogOptions != NULL)
      check->LogOptions = *options->LogOptions;
  }
  error = KestrinNewFileName(folder, "KSB", check->BaselineLog);
  if (error == ERROR_SUCCESS)
    error = WriteLog(check, check->BaselineLog); /* deletes the file on a failure */
  if (error != ERROR_SUCCESS) {
    check->BaselineLog[0] = '\0';
    return error;
  }
  HoldBaseline(check);
  return ERROR_SUCCESS;
}

static void LogError(KestrinError *error, DWORD code) {
  DWORD length;
  if (error == NULL)
    return;
  lstrcpynA(error->ClassName, KESTRIN_HEAPLOG_ERROR, sizeof error->ClassName);
  length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0,
                          error->Message, sizeof error->Message, NULL);
  while (length > 0 && (error->Message[length - 1] == '\n' || error->Message[length - 1] == '\r'))
    --length;
  error->Message[length] = '\0';
  error->MessageLength = length;
  error->ErrorCode = code;
}

/* The folder of the check's logs (the baseline's), with its last separator;
   "." when the name has none. */
static void LogFolder(const KestrinLeakCheck *check, char folder[MAX_PATH]) {
  int cut = lstrlenA(check->BaselineLog);
  while (cut > 0 && check->BaselineLog[cut - 1] != '\\' && check->BaselineLog[cut - 1] != '/')
    --cut;
  if (cut > 0)
    lstrcpynA(folder, check->BaselineLog, cut + 1);
  else
    lstrcpynA(folder, ".", MAX_PATH);
}

/* The later log's name, new and unique, in the baseline's folder. */
static DWORD NewLaterName(KestrinLeakCheck *check) {
  char folder[MAX_PATH];
  LogFolder(check, folder);
  return KestrinNewFileName(folder, "KSL", check->LaterLog);
}

int KestrinCheckEnd(KestrinLeakCheck *check, IKestrinLines *lines, HWND owner,
                    KestrinError *error) {
  DWORD written;
  int result;
  if (check == NULL || check->BaselineLog[0] == '\0' || check->Done) {
    LogError(error, ERROR_INVALID_PARAMETER);
    return -1;
  }
  check->Done = 1;
  written = ReleaseBaseline(check);
  if (written == ERROR_SUCCESS) {
    written = NewLaterName(check);
    if (written == ERROR_SUCCESS) {
      written = WriteLog(check, check->LaterLog); /* deletes the file on a failure */
      if (written != ERROR_SUCCESS)
        check->LaterLog[0] = '\0';
    }
  }
  if (written != ERROR_SUCCESS) {
    LogError(error, written);
    result = -1;
  } else {
    /* The later log is written: what the pairing allocates is not in it.
       The residual logs go beside the check's logs. */
    KestrinComparedLogs logs;
    char folder[MAX_PATH];
    LogFolder(check, folder);
    KestrinBeginComparedLogs(&logs, check->LaterLog, check->BaselineLog, folder, check->WholeLogs);
    if (lines != NULL)
      result = KestrinTryAnalyzeMemory(logs.Later, logs.Baseline, lines, error);
    else
      result = KestrinTryAnalyzeMemoryAndShow(logs.Later, logs.Baseline, owner, error);
    KestrinEndComparedLogs(&logs);
  }
  if (!check->KeepLogs) {
    if (check->LaterLog[0] != '\0')
      DeleteFileA(check->LaterLog);
    DeleteFileA(check->BaselineLog);
  }
  return result;
}

static KestrinLeakCheck *atExitCheck;
static IKestrinLines *atExitLines;

static void __cdecl CheckAtExit(void) {
  KestrinError error;
  KestrinLeakCheck *check = atExitCheck;
  atExitCheck = NULL;
  if (check == NULL)
    return;
  if (KestrinCheckEnd(check, atExitLines, NULL, &error) < 0) {
    OutputDebugStringA("Kestrin leak check at exit: ");
    OutputDebugStringA(error.Message);
    OutputDebugStringA("\n");
  }
}

int KestrinCheckAtExit(KestrinLeakCheck *check, IKestrinLines *lines) {
  static int registered;
  if (check == NULL || atExitCheck != NULL)
    return -1;
  if (!registered) {
    if (atexit(CheckAtExit) != 0)
      return -1;
    registered = 1;
  }
  atExitCheck = check;
  atExitLines = lines;
  return 0;
}
