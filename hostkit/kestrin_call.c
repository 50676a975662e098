/*
 * kestrin_call.c - the KestrinTry* calls of kestrin_call.h.
 *
 * Each call runs the export under the kit's frame-based guard
 * (kestrin_guard.c), whose filter takes the library's own exception alone,
 * in the search pass, and copies the error before the guard unwinds the
 * frames above it and resumes after the call.
 */
#include "kestrin_call.h"

#include "kestrin_guard.h"

/* One export call with its arguments and its result. */
typedef struct KestrinCall {
  int (*Run)(struct KestrinCall *Call);
  const void *Args[3];
  int BufferSize;
  int Result;
} KestrinCall;

static void ClearError(KestrinError *error) {
  if (error == NULL)
    return;
  error->ClassName[0] = '\0';
  error->Message[0] = '\0';
  error->MessageLength = 0;
  error->ErrorCode = 0;
}

/* Copies Info into Error, the texts cut at a GBK character boundary. */
static void CopyError(KestrinError *error, const KestrinErrorInfo *info) {
  DWORD length = 0, i = 0, keep = 0;
  const char *name = info->ClassName != NULL ? info->ClassName : "";
  if (error == NULL)
    return;
  ClearError(error);
  while (name[i] != '\0' && i + 1 < sizeof error->ClassName) {
    error->ClassName[i] = name[i];
    ++i;
  }
  error->ClassName[i] = '\0';
  if (info->Message != NULL)
    length = (DWORD)info->MessageLength;
  for (i = 0; i < length;) {
    const DWORD width = IsDBCSLeadByteEx(936, (BYTE)info->Message[i]) ? 2 : 1;
    if (i + width > length || i + width >= sizeof error->Message)
      break;
    i += width;
    keep = i;
  }
  CopyMemory(error->Message, info->Message, keep);
  error->Message[keep] = '\0';
  error->MessageLength = length;
  error->ErrorCode = (DWORD)info->ErrorCode;
}

/* The guard's parts: the call, and the filter that takes the library's error
   alone and copies it. */
typedef struct KestrinGuarded {
  KestrinCall *Call;
  KestrinError *Error;
} KestrinGuarded;

static void RunCall(void *context) {
  KestrinCall *call = ((KestrinGuarded *)context)->Call;
  call->Result = call->Run(call);
}

static int TakesLibraryError(const EXCEPTION_RECORD *record, void *context) {
  KestrinErrorInfo info;
  if (!KestrinErrorFromRecord(record, &info))
    return 0;
  CopyError(((KestrinGuarded *)context)->Error, &info);
  return 1;
}

static int Guarded(KestrinCall *call, KestrinError *error) {
  KestrinGuarded parts;
  KestrinGuardCall guarded;
  parts.Call = call;
  parts.Error = error;
  guarded.Run = RunCall;
  guarded.Filter = TakesLibraryError;
  guarded.Unwound = NULL;
  guarded.Context = &parts;
  return KestrinRunGuarded(&guarded, NULL);
}

static int RunAnalyzeMemory(KestrinCall *call) {
  return AnalyzeMemory((const char *)call->Args[0], (const char *)call->Args[1],
                       (IKestrinLines *)call->Args[2]);
}

static int RunAnalyzeMemoryAndShow(KestrinCall *call) {
  return AnalyzeMemoryAndShow((const char *)call->Args[0], (const char *)call->Args[1],
                              (HWND)call->Args[2]);
}

static int RunGetMemoryDesc(KestrinCall *call) {
  return GetMemoryDesc(call->Args[0], (char *)call->Args[1], call->BufferSize);
}

static int Try(KestrinCall *call, KestrinError *error) {
  ClearError(error);
  return Guarded(call, error) ? call->Result : -1;
}

int KestrinTryAnalyzeMemory(const char *later, const char *baseline, IKestrinLines *lines,
                            KestrinError *error) {
  KestrinCall call = {RunAnalyzeMemory, {NULL, NULL, NULL}, 0, 0};
  call.Args[0] = later;
  call.Args[1] = baseline;
  call.Args[2] = lines;
  return Try(&call, error);
}

int KestrinTryAnalyzeMemoryAndShow(const char *later, const char *baseline, HWND owner,
                                   KestrinError *error) {
  KestrinCall call = {RunAnalyzeMemoryAndShow, {NULL, NULL, NULL}, 0, 0};
  call.Args[0] = later;
  call.Args[1] = baseline;
  call.Args[2] = (const void *)owner;
  return Try(&call, error);
}

int KestrinTryGetMemoryDesc(const void *address, char *buffer, int size, KestrinError *error) {
  KestrinCall call = {RunGetMemoryDesc, {NULL, NULL, NULL}, 0, 0};
  call.Args[0] = address;
  call.Args[1] = buffer;
  call.BufferSize = size;
  return Try(&call, error);
}
