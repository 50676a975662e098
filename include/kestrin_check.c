/*
 * kestrin_check.c - the leak check of kestrin_check.h over the heap-log
 * writers and the guarded calls.
 */
#include "kestrin_check.h"

#include <stdlib.h>

#include "kestrin_heaplog.h"
#include "kestrin_pair.h"

/* Both logs are written through here, so the baseline and the later log cover the same choice of
   heaps: the one given, or the process's heaps when Heap is null. */
static DWORD WriteLog(const KestrinLeakCheck *check, const char *name) {
  return check->Heap != NULL ? KestrinWriteHeapLog(check->Heap, name)
                             : KestrinWriteProcessHeapsLog(name, NULL);
}

/* KeepLogs and WholeLogs are reset here, so a caller sets them between this call and
   KestrinCheckEnd. */
DWORD KestrinCheckBegin(KestrinLeakCheck *check, HANDLE heap, const char *folder) {
  DWORD error;
  if (check == NULL)
    return ERROR_INVALID_PARAMETER;
  check->Heap = heap;
  check->BaselineLog[0] = check->LaterLog[0] = '\0';
  check->KeepLogs = 0;
  check->WholeLogs = 0;
  check->Done = 0;
  error = KestrinNewFileName(folder, "KSB", check->BaselineLog);
  if (error == ERROR_SUCCESS) {
    error = KestrinNewFileName(folder, "KSL", check->LaterLog);
    if (error != ERROR_SUCCESS)
      DeleteFileA(check->BaselineLog);
  }
  if (error == ERROR_SUCCESS) {
    /* The later log's file exists from now on, so the baseline holds its
       allocations too, and the writer deletes the baseline on a failure. */
    error = WriteLog(check, check->BaselineLog);
    if (error != ERROR_SUCCESS)
      DeleteFileA(check->LaterLog);
  }
  /* Empty names mark the check as not begun; KestrinCheckEnd refuses it by the first byte of
     BaselineLog. */
  if (error != ERROR_SUCCESS)
    check->BaselineLog[0] = check->LaterLog[0] = '\0';
  return error;
}

static void LogError(KestrinError *error, DWORD code) {
  DWORD length;
  if (error == NULL)
    return;
  lstrcpynA(error->ClassName, KESTRIN_HEAPLOG_ERROR, sizeof error->ClassName);
  length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0,
                          error->Message, sizeof error->Message, NULL);
  /* System messages end with CR LF, which is cut: "Access is denied." comes back as 19 bytes and
     keeps 17. When no text is found the length is 0 and the message becomes empty, leaving
     ErrorCode to tell the failure. */
  while (length > 0 && (error->Message[length - 1] == '\n' || error->Message[length - 1] == '\r'))
    --length;
  error->Message[length] = '\0';
  error->MessageLength = length;
  error->ErrorCode = code;
}

/* Returns the export's 1 (no difference) or 0, or -1 with the error filled. A check that was begun
   ends once, even when it fails: Done then makes a second call return -1. */
int KestrinCheckEnd(KestrinLeakCheck *check, IKestrinLines *lines, HWND owner,
                    KestrinError *error) {
  DWORD written;
  int result;
  if (check == NULL || check->BaselineLog[0] == '\0' || check->Done) {
    LogError(error, ERROR_INVALID_PARAMETER);
    return -1;
  }
  written = WriteLog(check, check->LaterLog);
  if (written != ERROR_SUCCESS) {
    LogError(error, written);
    result = -1;
  } else {
    /* The later log is written: what the pairing allocates is not in it.
       The residual logs go beside the check's logs. */
    KestrinComparedLogs logs;
    char folder[MAX_PATH];
    int end = 0, i;
    for (i = 0; check->LaterLog[i] != '\0'; ++i)
      if (check->LaterLog[i] == '\\' || check->LaterLog[i] == '/')
        end = i + 1;
    /* The count includes the closing NUL, so end + 1 copies end characters: for "C:\t\KSL1.tmp"
       end is 5 and folder "C:\t\". With no separator end stays 0 and null is passed instead. */
    lstrcpynA(folder, check->LaterLog, end + 1);
    /* The result can be ignored, because on failure logs names the whole logs. */
    KestrinBeginComparedLogs(&logs, check->LaterLog, check->BaselineLog, end != 0 ? folder : NULL,
                             check->WholeLogs);
    if (lines != NULL)
      result = KestrinTryAnalyzeMemory(logs.Later, logs.Baseline, lines, error);
    else
      result = KestrinTryAnalyzeMemoryAndShow(logs.Later, logs.Baseline, owner, error);
    KestrinEndComparedLogs(&logs);
  }
  if (!check->KeepLogs) {
    DeleteFileA(check->LaterLog);
    DeleteFileA(check->BaselineLog);
  }
  check->Done = 1;
  return result;
}

static KestrinLeakCheck *atExitCheck;
static IKestrinLines *atExitLines;

static void __cdecl CheckAtExit(void) {
  KestrinError error;
  KestrinLeakCheck *check = atExitCheck;
  /* Emptying the slot first lets KestrinCheckAtExit accept another check. */
  atExitCheck = NULL;
  if (check == NULL)
    return;
  if (KestrinCheckEnd(check, atExitLines, NULL, &error) < 0) {
    OutputDebugStringA("Kestrin leak check at exit: ");
    OutputDebugStringA(error.Message);
    OutputDebugStringA("\n");
  }
}

/* One check can wait at a time. The pointers are kept, so both objects must live until the exit
   handler has run. */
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
