/*
 * kestrin_call.h - Kestrin.dll's three exports with the library's error as a
 * value instead of an exception.
 *
 * Part of the host kit: plain C, compiled into the host (add kestrin_call.c
 * and kestrin_guard.c; link Kestrin.dll by its import library). For a host without __try, such as
 * a MinGW C or C++ program, in which any error of the library would end the
 * process. Each KestrinTry* call runs the export under the guard of
 * kestrin_guard.h, a handler registered on the calling thread's exception
 * chain for the call; when the export raises
 * KESTRIN_EXCEPTION_CODE, the handler copies the error into *Error, unwinds
 * the frames above its own and resumes after the call, which then returns -1.
 * Every other exception, one of the host's own raised in its IKestrinLines
 * methods or its message handlers, an access violation, passes through the
 * handler untouched to the host's handlers.
 *
 * Abandoning the call skips nothing of the library's (its clean-up ran before
 * it raised): keep no objects with destructors between the KestrinTry* call
 * and the code that raises, that is, do not raise through C++ frames of your
 * own in between. Calls nest: a message handler may call again.
 */
#ifndef KESTRIN_CALL_H
#define KESTRIN_CALL_H

#include "kestrin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's error, copied: it stays valid for as long as the host keeps
   it. Message is GBK, NUL-terminated, cut at a character boundary when the
   library's text is longer than the buffer (MessageLength is then larger). */
typedef struct KestrinError {
  char ClassName[32]; /* "EWin32FileError", ...; empty when there was no error */
  char Message[1024];
  DWORD MessageLength; /* bytes of the library's whole text */
  DWORD ErrorCode;     /* the system error number, or 0 */
} KestrinError;

/* AnalyzeMemory: 1 when the logs show no difference, 0 when they differ,
   -1 on an error (then *Error holds it; Error may be null). */
int KestrinTryAnalyzeMemory(const char *LaterLog, const char *BaselineLog, IKestrinLines *Lines,
                            KestrinError *Error);

/* AnalyzeMemoryAndShow: as KestrinTryAnalyzeMemory. */
int KestrinTryAnalyzeMemoryAndShow(const char *LaterLog, const char *BaselineLog, HWND OwnerWnd,
                                   KestrinError *Error);

/* GetMemoryDesc: the description's length, or -1 on an error. */
int KestrinTryGetMemoryDesc(const void *Address, char *Buffer, int BufferSize, KestrinError *Error);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_CALL_H */
