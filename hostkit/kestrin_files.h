/*
 * kestrin_files.h - the kit's own files deletion-pending while in use, for
 * the kit's sources only. A file so marked is removed by the system when its
 * last handle closes, and every handle of a process is closed when it ends,
 * however it ends; the mark is cleared again before a file is handed on.
 * While a file is marked no one can open it: the kit reads it through the
 * handle that marked it. Where the system cannot mark a file, nothing is
 * marked, and the kit removes its files by name as they are done with.
 */
#ifndef KESTRIN_FILES_H
#define KESTRIN_FILES_H

#include <windows.h>

/* Sets or clears the deletion mark of File, opened with DELETE access
   (SetFileInformationByHandle with FileDispositionInfo, looked up so that
   the kit builds for any Windows version a host targets). FALSE with the
   error when the system refuses. */
static BOOL SetDeletePending(HANDLE file, BOOLEAN pending) {
  typedef BOOL(WINAPI * SetFileInformationFn)(HANDLE, int, void *, DWORD);
  enum { FileDispositionClass = 4 };
  struct {
    BOOLEAN DeleteFile;
  } info;
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const FARPROC found =
      kernel != NULL ? GetProcAddress(kernel, "SetFileInformationByHandle") : NULL;
  if (found == NULL) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  info.DeleteFile = pending;
  return ((SetFileInformationFn)(void *)found)(file, FileDispositionClass, &info, sizeof info);
}

#endif /* KESTRIN_FILES_H */
