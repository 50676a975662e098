/*
 * kestrin_call.c - the KestrinTry* calls of kestrin_call.h.
 *
 * With MSVC the guard is __try/__except. Elsewhere (GCC, Clang on MinGW) it
 * is a frame-based handler: an EXCEPTION_REGISTRATION_RECORD pushed on the
 * thread's chain (FS:[0]) for the duration of the call, and a resume point
 * taken with __builtin_setjmp. The handler acts only on the library's own
 * exception, in the search pass: it copies the error, lets RtlUnwind call
 * the unwind handlers of every frame registered above it (the system's
 * dispatcher frame, any guard of the library's) and leave the chain at our
 * record, then jumps to the resume point, which takes the record off.
 * (The project's own build is MinGW: the MSVC branch is not compiled here.)
 */
#include "kestrin_call.h"

#if !defined(_M_IX86) && !defined(__i386__)
#error "Kestrin.dll is a 32-bit x86 library: build its hosts for x86"
#endif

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

#if defined(_MSC_VER)

static int Filter(EXCEPTION_POINTERS *pointers, KestrinError *error) {
  KestrinErrorInfo info;
  if (!KestrinErrorFromRecord(pointers->ExceptionRecord, &info))
    return EXCEPTION_CONTINUE_SEARCH;
  CopyError(error, &info);
  return EXCEPTION_EXECUTE_HANDLER;
}

static int Guarded(KestrinCall *call, KestrinError *error) {
  __try {
    call->Result = call->Run(call);
  } __except (Filter(GetExceptionInformation(), error)) {
    return 0;
  }
  return 1;
}

#else

/* The registration record first: the system hands its address to the
   handler as the establisher frame. */
typedef struct KestrinGuard {
  EXCEPTION_REGISTRATION_RECORD Record;
  void *Resume[5]; /* __builtin_setjmp's buffer */
  KestrinError *Error;
} KestrinGuard;

static EXCEPTION_DISPOSITION NTAPI GuardHandler(struct _EXCEPTION_RECORD *record, PVOID frame,
                                                struct _CONTEXT *context, PVOID dispatcher) {
  KestrinGuard *guard = (KestrinGuard *)frame;
  KestrinErrorInfo info;
  (void)context;
  (void)dispatcher;
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
      !KestrinErrorFromRecord(record, &info))
    return ExceptionContinueSearch;
  CopyError(guard->Error, &info);
  RtlUnwind(frame, NULL, record, NULL);
  __builtin_longjmp(guard->Resume, 1);
}

/* The thread's information block (FS:[0x18] holds its own address). */
static NT_TIB *ThreadBlock(void) {
  NT_TIB *tib;
  __asm__ __volatile__("movl %%fs:0x18, %0" : "=r"(tib));
  return tib;
}

static int Guarded(KestrinCall *call, KestrinError *error) {
  NT_TIB *tib = ThreadBlock();
  KestrinGuard guard;
  volatile int completed = 0;
  guard.Error = error;
  guard.Record.Next = tib->ExceptionList;
  guard.Record.Handler = GuardHandler;
  tib->ExceptionList = &guard.Record;
  if (__builtin_setjmp(guard.Resume) == 0) {
    call->Result = call->Run(call);
    completed = 1;
  }
  /* Reached either way; after the jump the chain ends at our record. */
  ThreadBlock()->ExceptionList = guard.Record.Next;
  return completed;
}

#endif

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
