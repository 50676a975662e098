/*
 * kestrin_check.c - the leak check of kestrin_check.h over the heap-log
 * writers, the pairing and the guarded calls.
 *
 * The check's logs are held open with their deletion pending
 * (kestrin_files.h) from the moment each is written: the baseline from
 * KestrinCheckBegin, the later log from its writing in KestrinCheckEnd. The
 * pairing reads them through those handles; a mark is cleared only to keep
 * a log for good (KeepLogs), or before the library reads the whole logs by
 * name (it opens its files sharing nothing but reading, which no handle
 * with the right to delete may stand beside).
 *
 * The comparison runs under the kit's guard, which takes no exception: it
 * hears when an exception of the host's own (from its report list or its
 * window procedures) goes on past the check, and then removes what the
 * comparison made and keeps the baseline for another KestrinCheckEnd.
 */
#include "kestrin_check.h"

#include <stdlib.h>

#include "kestrin_files.h"
#include "kestrin_guard.h"
#include "kestrin_pair.h"

/* Writes a log of the check's heap under Name; *FailedHeap gets the heap
   whose walk failed, when that is the error (the options' own FailedHeap
   too). */
static DWORD WriteLog(const KestrinLeakCheck *check, const char *name, HANDLE *failedHeap) {
  KestrinHeapLogOptions options = check->LogOptions;
  const HANDLE heap = check->Heap;
  DWORD error;
  *failedHeap = NULL;
  options.FailedHeap = failedHeap;
  if (heap != NULL)
    error = KestrinWriteHeapsLogEx(&heap, 1, name, &options);
  else
    error = KestrinWriteProcessHeapsLogEx(name, NULL, &options);
  if (check->LogOptions.FailedHeap != NULL)
    *check->LogOptions.FailedHeap = *failedHeap;
  return error;
}

/* Opens Name for reading and marks it for deletion; null where the system
   cannot (the file is then removed by name, and stays should the process
   end first, as a log always did). */
static HANDLE Hold(const char *name) {
  const HANDLE file = CreateFileA(name, GENERIC_READ | DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return NULL;
  if (SetDeletePending(file, TRUE))
    return file;
  CloseHandle(file);
  return NULL;
}

/* Ends a hold. With Keep the file stays (ERROR_SUCCESS, or why its mark
   could not be cleared: then it is gone); without, it goes with the
   handle. */
static DWORD Unhold(HANDLE *hold, int keep) {
  DWORD error = ERROR_SUCCESS;
  if (*hold == NULL)
    return ERROR_SUCCESS;
  if (keep && !SetDeletePending(*hold, FALSE))
    error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED;
  CloseHandle(*hold);
  *hold = NULL;
  return error;
}

DWORD KestrinCheckBegin(KestrinLeakCheck *check, HANDLE heap, const char *folder,
                        const KestrinCheckOptions *options) {
  char fullFolder[MAX_PATH];
  const char *where = NULL;
  HANDLE failedHeap;
  DWORD error = ERROR_SUCCESS;
  if (check == NULL)
    return ERROR_INVALID_PARAMETER;
  ZeroMemory(check, sizeof *check);
  check->Heap = heap;
  if (options != NULL) {
    check->KeepLogs = options->KeepLogs;
    if (options->LogOptions != NULL)
      check->LogOptions = *options->LogOptions;
  }
  /* The folder as it is now: the current folder may change before the end
     (a file dialog changes it). */
  if (folder != NULL) {
    const DWORD length =
        GetFullPathNameA(folder[0] != '\0' ? folder : ".", sizeof fullFolder, fullFolder, NULL);
    if (length == 0)
      error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_NAME;
    else if (length >= sizeof fullFolder)
      error = ERROR_FILENAME_EXCED_RANGE;
    where = fullFolder;
  }
  if (error == ERROR_SUCCESS)
    error = KestrinNewFileName(where, "KSB", check->BaselineLog);
  if (error == ERROR_SUCCESS)
    error = WriteLog(check, check->BaselineLog, &failedHeap); /* deletes the file on a failure */
  if (error != ERROR_SUCCESS) {
    check->BaselineLog[0] = '\0';
    return error;
  }
  check->BaselineHold = Hold(check->BaselineLog);
  return ERROR_SUCCESS;
}

/* Code's system text in Error, class KESTRIN_HEAPLOG_ERROR, after "Heap
   XXXXXXXX: " when a heap's walk failed. */
static void LogError(KestrinError *error, DWORD code, HANDLE heap) {
  DWORD length = 0;
  if (error == NULL)
    return;
  lstrcpynA(error->ClassName, KESTRIN_HEAPLOG_ERROR, sizeof error->ClassName);
  if (heap != NULL) {
    static const char digits[] = "0123456789ABCDEF";
    int i;
    lstrcpynA(error->Message, "Heap ", sizeof error->Message);
    length = 5;
    for (i = 7; i >= 0; --i)
      error->Message[length++] = digits[((ULONG_PTR)heap >> (4 * i)) & 0xF];
    error->Message[length++] = ':';
    error->Message[length++] = ' ';
  }
  length += FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code,
                           0, error->Message + length, sizeof error->Message - length, NULL);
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

/* Writes the later log under a new unique name in the baseline's folder
   and holds it; *FailedHeap as for WriteLog. */
static DWORD WriteLaterLog(KestrinLeakCheck *check, HANDLE *failedHeap) {
  char folder[MAX_PATH];
  DWORD error;
  *failedHeap = NULL;
  LogFolder(check, folder);
  error = KestrinNewFileName(folder, "KSL", check->LaterLog);
  if (error == ERROR_SUCCESS)
    error = WriteLog(check, check->LaterLog, failedHeap); /* deletes the file on a failure */
  if (error != ERROR_SUCCESS) {
    check->LaterLog[0] = '\0';
    return error;
  }
  check->LaterHold = Hold(check->LaterLog);
  return ERROR_SUCCESS;
}

/* The comparison of KestrinCheckEnd, run under the guard. */
typedef struct CheckComparison {
  KestrinLeakCheck *Check;
  IKestrinLines *Lines;
  HWND Owner;
  KestrinError *Error;
  KestrinComparedLogs Logs;
  int Begun; /* Logs is to be ended */
  int Result;
} CheckComparison;

static void Compare(void *context) {
  CheckComparison *comparison = (CheckComparison *)context;
  KestrinLeakCheck *check = comparison->Check;
  KestrinComparedLogs *logs = &comparison->Logs;
  char folder[MAX_PATH];
  /* The residual logs go beside the check's logs. */
  LogFolder(check, folder);
  KestrinBeginComparedHeldLogs(logs, check->LaterLog, check->LaterHold, check->BaselineLog,
                               check->BaselineHold, folder, check->WholeLogs);
  comparison->Begun = 1;
  if (!logs->Paired) {
    /* The library reads the whole logs by name. */
    DWORD error = Unhold(&check->LaterHold, 1);
    const DWORD baseline = Unhold(&check->BaselineHold, 1);
    if (error == ERROR_SUCCESS)
      error = baseline;
    if (error != ERROR_SUCCESS) {
      LogError(comparison->Error, error, NULL);
      comparison->Result = -1;
      return;
    }
  }
  if (comparison->Lines != NULL)
    comparison->Result =
        KestrinTryAnalyzeMemory(logs->Later, logs->Baseline, comparison->Lines, comparison->Error);
  else
    comparison->Result = KestrinTryAnalyzeMemoryAndShow(logs->Later, logs->Baseline,
                                                        comparison->Owner, comparison->Error);
}

/* An exception of the host's own goes on past the check: the residual logs
   and the later log go, the baseline stays, held, and the check may end
   again. */
static void CompareAbandoned(void *context) {
  CheckComparison *comparison = (CheckComparison *)context;
  KestrinLeakCheck *check = comparison->Check;
  if (comparison->Begun)
    KestrinEndComparedLogs(&comparison->Logs);
  comparison->Begun = 0;
  Unhold(&check->LaterHold, 0);
  if (check->LaterLog[0] != '\0')
    DeleteFileA(check->LaterLog);
  check->LaterLog[0] = '\0';
  if (check->BaselineHold == NULL)
    check->BaselineHold = Hold(check->BaselineLog);
  check->Done = 0;
}

int KestrinCheckEnd(KestrinLeakCheck *check, IKestrinLines *lines, HWND owner,
                    KestrinError *error) {
  HANDLE failedHeap;
  DWORD written;
  int result;
  if (check == NULL || check->BaselineLog[0] == '\0' || check->Done) {
    LogError(error, ERROR_INVALID_PARAMETER, NULL);
    return -1;
  }
  check->Done = 1;
  written = WriteLaterLog(check, &failedHeap);
  if (written != ERROR_SUCCESS) {
    LogError(error, written, failedHeap);
    result = -1;
  } else {
    /* The later log is written: what the pairing allocates is not in it. */
    CheckComparison comparison;
    KestrinGuardCall guarded = {Compare, NULL, CompareAbandoned, NULL};
    ZeroMemory(&comparison, sizeof comparison);
    comparison.Check = check;
    comparison.Lines = lines;
    comparison.Owner = owner;
    comparison.Error = error;
    guarded.Context = &comparison;
    KestrinRunGuarded(&guarded, NULL);
    KestrinEndComparedLogs(&comparison.Logs);
    result = comparison.Result;
  }
  if (check->KeepLogs) {
    DWORD kept = Unhold(&check->LaterHold, 1);
    const DWORD baseline = Unhold(&check->BaselineHold, 1);
    if (kept == ERROR_SUCCESS)
      kept = baseline;
    if (kept != ERROR_SUCCESS && result >= 0) {
      LogError(error, kept, NULL);
      result = -1;
    }
  } else {
    Unhold(&check->LaterHold, 0);
    Unhold(&check->BaselineHold, 0);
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
