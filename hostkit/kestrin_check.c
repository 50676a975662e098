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

#include <stdio.h>
#include <stdlib.h>

#include "kestrin_allocstacks.h"
#include "kestrin_exitreport.h"
#include "kestrin_files.h"
#include "kestrin_guard.h"
#include "kestrin_lines.h"
#include "kestrin_pair.h"
#include "kestrin_stackwalk.h"

static void EnsureExitHandler(void);
static KestrinLeakCheck *recordingCheck; /* the check whose stacks are recorded */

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

/* Ends the recording of Check's stacks, when it has one. */
static void EndRecording(KestrinLeakCheck *check) {
  if (recordingCheck == check && check != NULL) {
    KestrinAllocStacksEnd();
    recordingCheck = NULL;
  }
  if (check != NULL)
    check->StackFrames = 0;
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
    check->StackFrames = options->StackFrames;
  }
  if (check->StackFrames != 0) {
    if (check->StackFrames < 0 || check->StackFrames > KESTRIN_STACK_MAX_FRAMES)
      return ERROR_INVALID_PARAMETER;
    if (heap != NULL && heap != KestrinGetCrtHeap())
      return ERROR_NOT_SUPPORTED;
    EnsureExitHandler();
    /* Before the baseline: a block given out while it is written is
       recorded, whichever log it falls into. */
    error = KestrinAllocStacksStart((unsigned)check->StackFrames);
    if (error != ERROR_SUCCESS) {
      check->StackFrames = 0;
      return error;
    }
    recordingCheck = check;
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
    EndRecording(check);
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

/* Misuse of the check's calls: Text (ASCII) in Error, class
   KESTRIN_CHECK_ERROR, code ERROR_INVALID_PARAMETER. */
static void MisuseError(KestrinError *error, const char *text) {
  if (error == NULL)
    return;
  lstrcpynA(error->ClassName, KESTRIN_CHECK_ERROR, sizeof error->ClassName);
  lstrcpynA(error->Message, text, sizeof error->Message);
  error->MessageLength = (DWORD)lstrlenA(error->Message);
  error->ErrorCode = ERROR_INVALID_PARAMETER;
}

int KestrinCheckErrorText(DWORD code, char *text, int capacity) {
  const char *own = NULL;
  int length;
  DWORD system;
  if (text == NULL || capacity <= 0)
    return 0;
  switch (code) {
  case ERROR_SUCCESS:
    own = "no error";
    break;
  case ERROR_INVALID_PARAMETER:
    own = "the check is null, or the options' StackFrames is not from 1 to 32";
    break;
  case ERROR_NOT_SUPPORTED:
    own = "stacks are recorded for the C run-time's heap (KestrinGetCrtHeap()) or every heap "
          "(a null heap) only";
    break;
  case ERROR_BUSY:
    own = "another check records stacks already (one at a time)";
    break;
  default:
    break;
  }
  length = wsprintfA(text, capacity >= 16 ? "(%lu) " : "", (unsigned long)code);
  if (own != NULL) {
    lstrcpynA(text + length, own, capacity - length);
    return lstrlenA(text);
  }
  system = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0,
                          text + length, (DWORD)(capacity - length), NULL);
  length += (int)system;
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
    --length;
  text[length] = '\0';
  return length;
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

/* The list the library is given when the check names its leaks: every call
   goes on to the host's list (Target), and each leak line is taken into the
   site list on the way; a copy of every line goes to Copy when there is one
   (the report at exit). */
typedef struct SiteTap {
  IKestrinLines Interface;
  IKestrinLines *Target;
  KestrinLeakSites *Sites;
  KestrinLeakNotes *Notes;
  KestrinLines *Copy;
} SiteTap;

static HRESULT __stdcall TapQueryInterface(IKestrinLines *self, REFIID iid, void **object) {
  return ((SiteTap *)self)->Target->lpVtbl->QueryInterface(((SiteTap *)self)->Target, iid, object);
}
static ULONG __stdcall TapReference(IKestrinLines *self) {
  (void)self;
  return 1;
}
/* A line the host's list took: to the sites and the notes that read it. */
static void TapSeen(SiteTap *tap, const char *text, int length) {
  if (tap->Sites != NULL)
    KestrinSitesAddLine(tap->Sites, text, length);
  if (tap->Notes != NULL)
    KestrinLeakNotesAddLine(tap->Notes, text, length);
}
static HRESULT __stdcall TapGetCount(IKestrinLines *self, int *count) {
  return ((SiteTap *)self)->Target->lpVtbl->GetCount(((SiteTap *)self)->Target, count);
}
static HRESULT __stdcall TapInsert(IKestrinLines *self, int index, const char *text, int length) {
  SiteTap *tap = (SiteTap *)self;
  const HRESULT result = tap->Target->lpVtbl->Insert(tap->Target, index, text, length);
  if (SUCCEEDED(result)) {
    TapSeen(tap, text, length);
    if (tap->Copy != NULL)
      tap->Copy->Interface.lpVtbl->Insert(&tap->Copy->Interface, index, text, length);
  }
  return result;
}
static HRESULT __stdcall TapAdd(IKestrinLines *self, const char *text, int length) {
  SiteTap *tap = (SiteTap *)self;
  const HRESULT result = tap->Target->lpVtbl->Add(tap->Target, text, length);
  if (SUCCEEDED(result)) {
    TapSeen(tap, text, length);
    if (tap->Copy != NULL)
      tap->Copy->Interface.lpVtbl->Add(&tap->Copy->Interface, text, length);
  }
  return result;
}
static HRESULT __stdcall TapBeginUpdate(IKestrinLines *self) {
  return ((SiteTap *)self)->Target->lpVtbl->BeginUpdate(((SiteTap *)self)->Target);
}
static HRESULT __stdcall TapEndUpdate(IKestrinLines *self) {
  return ((SiteTap *)self)->Target->lpVtbl->EndUpdate(((SiteTap *)self)->Target);
}
static const IKestrinLinesVtbl tapTable = {TapQueryInterface, TapReference, TapReference,
                                           TapGetCount,       TapAdd,       TapInsert,
                                           TapBeginUpdate,    TapEndUpdate};

/* Takes the lines of the residual later log (the leaks, as the library
   reports them) into Sites and Notes (either may be null). */
static void TakeLeakLine(KestrinLeakSites *sites, KestrinLeakNotes *notes, const char *line,
                         int length) {
  if (sites != NULL)
    KestrinSitesAddLine(sites, line, length);
  if (notes != NULL)
    KestrinLeakNotesAddLine(notes, line, length);
}

static void LeaksFromLog(KestrinLeakSites *sites, KestrinLeakNotes *notes, const char *log) {
  const HANDLE file = CreateFileA(log, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  char chunk[65536], line[32];
  DWORD got, i;
  int length = 0, skipping = 0;
  if (file == INVALID_HANDLE_VALUE)
    return;
  while (ReadFile(file, chunk, sizeof chunk, &got, NULL) && got != 0)
    for (i = 0; i < got; ++i) {
      if (chunk[i] == '\r' || chunk[i] == '\n') {
        if (!skipping && length > 0)
          TakeLeakLine(sites, notes, line, length);
        length = 0;
        skipping = 0;
      } else if (length < 18) {
        line[length++] = chunk[i];
      } else {
        skipping = skipping || length >= 18;
      }
    }
  if (length > 0)
    TakeLeakLine(sites, notes, line, length);
  CloseHandle(file);
}

/* The comparison of KestrinCheckEnd, run under the guard. */
typedef struct CheckComparison {
  KestrinLeakCheck *Check;
  IKestrinLines *Lines;
  KestrinLines *Copy; /* every line of the report, for the report at exit */
  SiteTap Tap;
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
  if (comparison->Lines != NULL) {
    IKestrinLines *lines = comparison->Lines;
    if (check->Sites != NULL || check->Notes != NULL || comparison->Copy != NULL) {
      comparison->Tap.Interface.lpVtbl = &tapTable;
      comparison->Tap.Target = lines;
      comparison->Tap.Sites = check->Sites;
      comparison->Tap.Notes = check->Notes;
      comparison->Tap.Copy = comparison->Copy;
      lines = &comparison->Tap.Interface;
    }
    comparison->Result =
        KestrinTryAnalyzeMemory(logs->Later, logs->Baseline, lines, comparison->Error);
  } else {
    comparison->Result = KestrinTryAnalyzeMemoryAndShow(logs->Later, logs->Baseline,
                                                        comparison->Owner, comparison->Error);
    if ((check->Sites != NULL || check->Notes != NULL) && logs->Paired && comparison->Result == 0)
      LeaksFromLog(check->Sites, check->Notes, logs->Later);
  }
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
  KestrinSitesFree(check->Sites);
  check->Sites = NULL;
  KestrinLeakNotesFree(check->Notes);
  check->Notes = NULL;
  if (recordingCheck == check)
    KestrinAllocStacksResume();
}

/* KestrinCheckEnd, with a copy of every report line in Copy when not null. */
static int EndCheck(KestrinLeakCheck *check, IKestrinLines *lines, HWND owner,
                    KestrinError *error, KestrinLines *copy) {
  HANDLE failedHeap;
  DWORD written;
  int result;
  if (check == NULL || check->BaselineLog[0] == '\0' || check->Done) {
    MisuseError(error, check == NULL               ? "KestrinCheckEnd was given no check (null)"
                       : check->BaselineLog[0] == '\0' ? "KestrinCheckEnd was called without a "
                                                        "successful KestrinCheckBegin"
                                                      : "KestrinCheckEnd was called again on an "
                                                        "ended check (begin a new one first)");
    return -1;
  }
  check->Done = 1;
  /* With stacks, the records stay as they are at the later log: what is
     given out or back after it is not recorded. */
  if (recordingCheck == check)
    KestrinAllocStacksKeep();
  written = WriteLaterLog(check, &failedHeap);
  if (recordingCheck == check) {
    KestrinAllocStacksSuspend();
    KestrinSitesFree(check->Sites);
    check->Sites = KestrinSitesNew();
  }
  if (check->NoteLeaks) {
    KestrinLeakNotesFree(check->Notes);
    check->Notes = KestrinLeakNotesNew(check->Heap != NULL ? &check->Heap : NULL,
                                       check->Heap != NULL ? 1 : 0);
  }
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
    comparison.Copy = copy;
    comparison.Owner = owner;
    comparison.Error = error;
    guarded.Context = &comparison;
    KestrinRunGuarded(&guarded, NULL);
    KestrinEndComparedLogs(&comparison.Logs);
    result = comparison.Result;
  }
  if (recordingCheck == check) {
    if (check->Sites != NULL && (result != 0 || !KestrinSitesName(check->Sites))) {
      KestrinSitesFree(check->Sites);
      check->Sites = NULL;
    }
    EndRecording(check);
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

int KestrinCheckEnd(KestrinLeakCheck *check, IKestrinLines *lines, HWND owner,
                    KestrinError *error) {
  return EndCheck(check, lines, owner, error, NULL);
}

HRESULT KestrinCheckSites(const KestrinLeakCheck *check, const KestrinSiteOptions *options,
                          IKestrinLines *lines) {
  if (check == NULL || lines == NULL)
    return E_POINTER;
  return KestrinSitesWrite(check->Sites, options, lines);
}

HRESULT KestrinCheckNotes(const KestrinLeakCheck *check, IKestrinLines *lines) {
  if (check == NULL || lines == NULL)
    return E_POINTER;
  return KestrinLeakNotesWrite(check->Notes, lines);
}

HRESULT KestrinCheckAnnotate(const KestrinLeakCheck *check, const KestrinLines *report,
                             IKestrinLines *lines) {
  const int count = KestrinLinesCount(report);
  const char **texts;
  int *lengths, i;
  HRESULT result;
  if (check == NULL || lines == NULL)
    return E_POINTER;
  if (count == 0)
    return S_OK;
  texts = (const char **)VirtualAlloc(NULL, (SIZE_T)count * (sizeof *texts + sizeof *lengths),
                                      MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (texts == NULL)
    return E_OUTOFMEMORY;
  lengths = (int *)(texts + count);
  for (i = 0; i < count; ++i)
    texts[i] = KestrinLinesGet(report, i, &lengths[i]);
  result = KestrinLeakNotesAnnotate(check->Notes, texts, lengths, count, lines);
  VirtualFree(texts, 0, MEM_RELEASE);
  return result;
}

HRESULT KestrinCheckGroups(const KestrinLeakCheck *check, KestrinGroupBy by, int top,
                           IKestrinLines *lines) {
  if (check == NULL || lines == NULL)
    return E_POINTER;
  return KestrinLeakNotesWriteGroups(check->Notes, by, top, lines);
}

void KestrinCheckFree(KestrinLeakCheck *check) {
  if (check == NULL)
    return;
  KestrinSitesFree(check->Sites);
  check->Sites = NULL;
  KestrinLeakNotesFree(check->Notes);
  check->Notes = NULL;
  EndRecording(check);
}

static KestrinLeakCheck *atExitCheck;
static IKestrinLines *atExitLines;
static KestrinAtExitOptions atExitOptions;
static char atExitFile[MAX_PATH];

/* The check at exit and its report, then whatever still records. */
static void __cdecl CheckAtExit(void) {
  KestrinError error;
  KestrinLeakCheck *check = atExitCheck;
  atExitCheck = NULL;
  if (check != NULL) {
    KestrinLines own, copy;
    int result;
    KestrinLinesInit(&own);
    KestrinLinesInit(&copy);
    ZeroMemory(&error, sizeof error);
    result = EndCheck(check, atExitLines != NULL ? atExitLines : &own.Interface, NULL, &error, &copy);
    if (result < 0) {
      OutputDebugStringA("Kestrin leak check at exit: ");
      OutputDebugStringA(error.Message);
      OutputDebugStringA("\n");
    }
    KestrinReportAtExit(check, &copy, result, &error, &atExitOptions);
    KestrinLinesFree(&own);
    KestrinLinesFree(&copy);
    KestrinCheckFree(check);
    if (result != 1 && atExitOptions.LeakExitCode != 0) {
      fflush(NULL);
      ExitProcess(atExitOptions.LeakExitCode);
    }
  }
  if (recordingCheck != NULL)
    EndRecording(recordingCheck);
}

/* One handler for both: the check at exit runs before the recording ends. */
static int EnsureExitHandlerOnce(void) {
  static int registered;
  if (!registered) {
    if (atexit(CheckAtExit) != 0)
      return 0;
    registered = 1;
  }
  return 1;
}

static void EnsureExitHandler(void) { EnsureExitHandlerOnce(); }

int KestrinCheckAtExitEx(KestrinLeakCheck *check, IKestrinLines *lines,
                         const KestrinAtExitOptions *options) {
  if (check == NULL || atExitCheck != NULL || !EnsureExitHandlerOnce())
    return -1;
  ZeroMemory(&atExitOptions, sizeof atExitOptions);
  atExitFile[0] = '\0';
  if (options != NULL) {
    atExitOptions = *options;
    if (options->ReportFile != NULL) {
      lstrcpynA(atExitFile, options->ReportFile, sizeof atExitFile);
      atExitOptions.ReportFile = atExitFile;
    }
  }
  atExitCheck = check;
  atExitLines = lines;
  return 0;
}

int KestrinCheckAtExit(KestrinLeakCheck *check, IKestrinLines *lines) {
  return KestrinCheckAtExitEx(check, lines, NULL);
}
