/*
 * kestrin.h - the host interface of Kestrin.dll, the in-process leak checker.
 *
 * This is the only header a host needs. It is plain C and can be read by a C,
 * C++ or (translated) Delphi host. Kestrin.dll is a 32-bit Windows library; all
 * three exports are __stdcall, exported by name, undecorated:
 *
 *   ordinal 1  AnalyzeMemoryAndShow   ordinal 2  AnalyzeMemory
 *   ordinal 3  GetMemoryDesc
 *
 * Linking
 *   A C compiler calls these as AnalyzeMemory@12 and so on: link by an import
 *   library made from kestrin.def beside this header, which maps those names
 *   to the undecorated exports (the build leaves libKestrin.dll.a for MinGW,
 *   -lKestrin, and Kestrin.lib for MSVC), or use LoadLibrary/GetProcAddress
 *   with the undecorated names.
 *
 * Host kit
 *   kestrin_call.h    the exports with the library's error as a value, for
 *                     hosts without __try (MinGW C and C++)
 *   kestrin_heaplog.h allocation logs of one heap or of every heap but the
 *                     library's own, in one call
 *   kestrin_check.h   baseline now, check at a chosen moment or at exit
 *
 * Texts
 *   Every text that crosses the boundary is a byte string in the process's
 *   ANSI code page; the library's own texts are GBK (code page 936). Lengths
 *   are in bytes, so a Chinese character counts two.
 *
 * Threads
 *   Call the library on a thread that may own windows: the comparison
 *   dispatches that thread's pending messages once per log line, and
 *   AnalyzeMemoryAndShow runs a modal window. Your message handlers may run in
 *   the middle of a call and may even call the library again; each call works
 *   on its own objects and its own temporary file.
 *
 * Allocation logs
 *   A log is a text file with one line per live heap block. A line counts only
 *   when its first tab is its ninth character: eight hexadecimal digits of the
 *   block's address (either case), a tab, then anything. Lines end with CR LF
 *   or a CR alone (a bare LF does not end a line). The nine bytes after the tab
 *   are copied into the report line of a leaked block (use them, for example,
 *   for the block's size); nothing after them is read. The same address may
 *   stand on several lines; the logs are paired occurrence by occurrence.
 *
 * Errors
 *   No export returns an error code. An error (a log that cannot be opened, a
 *   full disk, a failing report list, ...) leaves the call as a Win32
 *   structured exception with code KESTRIN_EXCEPTION_CODE, raised
 *   non-continuable after all of the call's clean-up has run: files are
 *   closed, the temporary index file is deleted, the report list got its
 *   EndUpdate. The exception record's parameters are (see KestrinErrorInfo):
 *     [0] pointer to the GBK message, NUL-terminated (several lines may be
 *         separated by CR LF: the library's text, then "错误号：" with the
 *         system error number and "错误信息：" with the system's text)
 *     [1] the message length in bytes, without the NUL
 *     [2] pointer to the error class name, NUL-terminated ASCII: "EWin32Error",
 *         "EWin32FileError", "EBtIdxError", "EAssertionFailed", "EOutOfMemory",
 *         or "Exception" (the framework's own errors, for example
 *         "无法创建窗口 ..." when the result window cannot be created)
 *     [3] the system error number (for EWin32Error), else 0
 *   The two texts stay valid until the same thread calls the library again.
 *   A Delphi host sees EExternalException; an MSVC host catches it with
 *   __try/__except (see KestrinErrorFromRecord below); a host without __try
 *   gets it as a value through kestrin_call.h.
 *   Reading a block that is not readable is never an error: the description
 *   says so instead.
 *
 * Your code inside a call
 *   The library calls your code during a call: the IKestrinLines methods, and
 *   your window procedures (the comparison's message dispatch, the modal loops
 *   of the result window and of the message box). There you may:
 *   - return a failed HRESULT from a list method: that is the library's own
 *     error (EWin32Error "报告列表操作错误", above);
 *   - raise a structured exception (RaiseException, a Delphi raise, an access
 *     violation in your code) and not handle it yourself: the library catches
 *     it where it leaves your code, cleans up as for its own errors (files
 *     closed, index file deleted, EndUpdate made, cursor, windows and
 *     activation restored), then raises the same exception again from the
 *     export: the same code, non-continuable flag, parameters and exception
 *     address. Your handler around the call sees it as you raised it; one
 *     that continues it lets the export return 0. An exception you handle
 *     inside your own code never reaches the library;
 *   - call the library again; an error of that nested call that your code
 *     lets through reaches your outer handler as that same error.
 *   Do not let a C++ exception of any compiler leave your code: catch
 *   everything inside each list method and window procedure. A C++
 *   exception is not a structured exception the library can take and carry:
 *   - MinGW's (GCC, Clang) unwinder walks the stack by its own tables and
 *     cannot pass the library's frames, which it knows nothing of: the
 *     program ends in std::terminate, its temporary index file left behind;
 *   - MSVC's (code 0xE06D7363) is raised as a structured exception, but its
 *     object lives on the stack of your throwing code, which unwinding to the
 *     library would free, so the library lets it pass untouched. When your
 *     catch outside the call unwinds the call, the library takes back only
 *     what the call set up in the process (its message hook, your windows
 *     disabled, the busy cursor, its open files and its temporary index), so
 *     that the next call works; nothing else of the call's clean-up runs (no
 *     EndUpdate on your list, no report).
 *   A window procedure that the system calls for a message sent to it (your
 *   window hears it is enabled or activated again) runs, on some systems
 *   (Wine; 64-bit Windows running 32-bit programs), behind a handler of the
 *   system's own that ends an exception there: it never reaches the library
 *   nor you. Where it does reach the library, the clean-up still runs to its
 *   end and the exception goes on as above.
 */
#ifndef KESTRIN_H
#define KESTRIN_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exception code of every error that leaves an export ('KST' under 0xE0). */
#define KESTRIN_EXCEPTION_CODE 0xE04B5354u

/* The parameters of such an exception, in ExceptionInformation order. */
typedef struct KestrinErrorInfo {
  const char *Message;     /* GBK text, NUL-terminated */
  ULONG_PTR MessageLength; /* bytes, without the NUL */
  const char *ClassName;   /* "EWin32Error", ... */
  ULONG_PTR ErrorCode;     /* system error number, or 0 */
} KestrinErrorInfo;

/* Fills Info from an exception record; returns nonzero when the record is
   one of Kestrin's errors. Use it in an exception filter:
     __except (KestrinErrorFromRecord((GetExceptionInformation())->ExceptionRecord, &info)
               ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) */
static __inline int KestrinErrorFromRecord(const EXCEPTION_RECORD *Record, KestrinErrorInfo *Info) {
  if (Record == 0 || Record->ExceptionCode != KESTRIN_EXCEPTION_CODE ||
      Record->NumberParameters < 4)
    return 0;
  Info->Message = (const char *)Record->ExceptionInformation[0];
  Info->MessageLength = Record->ExceptionInformation[1];
  Info->ClassName = (const char *)Record->ExceptionInformation[2];
  Info->ErrorCode = Record->ExceptionInformation[3];
  return 1;
}

/*
 * IKestrinLines - the host's report list, a COM-layout interface: a pointer
 * to an object whose first word points to the method table below. The library
 * calls only slots 3 to 7 (never QueryInterface, AddRef or Release) and keeps
 * no reference after the call. Texts are GBK bytes with an explicit length;
 * they may hold any byte, NUL included, and are valid only during the call:
 * copy them. A negative HRESULT is a failure of the list: the library stops
 * and raises EWin32Error "报告列表操作错误" with that HRESULT as the number.
 * The library brackets all its changes between BeginUpdate and EndUpdate,
 * and makes the EndUpdate on every path.
 */
typedef struct IKestrinLines IKestrinLines;

typedef struct IKestrinLinesVtbl {
  HRESULT(__stdcall *QueryInterface)(IKestrinLines *This, REFIID Riid, void **Object);
  ULONG(__stdcall *AddRef)(IKestrinLines *This);
  ULONG(__stdcall *Release)(IKestrinLines *This);
  /* The number of lines the list holds. */
  HRESULT(__stdcall *GetCount)(IKestrinLines *This, int *Count);
  /* Appends a line at the end. */
  HRESULT(__stdcall *Add)(IKestrinLines *This, const char *Text, int Length);
  /* Inserts a line at Index (0 = before the first line). */
  HRESULT(__stdcall *Insert)(IKestrinLines *This, int Index, const char *Text, int Length);
  HRESULT(__stdcall *BeginUpdate)(IKestrinLines *This);
  HRESULT(__stdcall *EndUpdate)(IKestrinLines *This);
} IKestrinLinesVtbl;

struct IKestrinLines {
  const IKestrinLinesVtbl *lpVtbl;
};

/* {A4DC05AA-1E3F-4BBA-B11B-1DB67F2E0A18} */
#define KESTRIN_IID_IKestrinLines_INIT                                                             \
  {                                                                                                \
    0xA4DC05AA, 0x1E3F, 0x4BBA, { 0xB1, 0x1B, 0x1D, 0xB6, 0x7F, 0x2E, 0x0A, 0x18 }                 \
  }

/*
 * AnalyzeMemoryAndShow - compares the logs like AnalyzeMemory and shows the
 * result itself: an information box "内存使用正常！" when nothing differs,
 * otherwise the report in a modal window owned by OwnerWnd (0 allowed). The
 * host's other windows are disabled while it is open. Returns 1 when the logs
 * show no difference, 0 otherwise, after the box or window has been closed.
 * The window, its Copy and its Save show each byte below 0x20 except TAB as
 * '.', so that each report line is one line; AnalyzeMemory's list gets every
 * byte as it is.
 * LaterLog, BaselineLog: NUL-terminated ANSI file names (a null pointer is an
 * empty name). The later log comes first, the baseline second.
 */
unsigned char __stdcall AnalyzeMemoryAndShow(const char *LaterLog, const char *BaselineLog,
                                             HWND OwnerWnd);

/*
 * AnalyzeMemory - pairs the two logs by address, occurrence by occurrence,
 * and appends the report to Lines (which is not cleared first):
 *   "未释放的内存："     inserted at position 0 when the list holds any line
 *   <leak lines>        the later log's line cut to 18 bytes, then the block's
 *                       description (as GetMemoryDesc gives it)
 *   ""                  before the leftovers when the list holds lines
 *   "之前分配的内存："   then each baseline address left over, once, ascending
 *   "内存使用正常！"     when nothing differs
 *   ""                  always last
 * Returns 1 when no leak line and no leftover address was found (and the list
 * was empty on entry), 0 otherwise. A null Lines is refused (E_POINTER)
 * before any file is opened.
 */
unsigned char __stdcall AnalyzeMemory(const char *LaterLog, const char *BaselineLog,
                                      IKestrinLines *Lines);

/*
 * GetMemoryDesc - describes the heap block at Address by its first bytes:
 *   "Ｃ\t<class name>"  an object: its first word (0x100000 to 0xFFFFFE) points
 *                       into a class record whose name is a class name: 1 to
 *                       255 bytes, each an ASCII letter, digit or underscore or
 *                       a byte of 0x80 and above, the first not a digit. Any
 *                       other name (empty; NUL, a control byte, a space or
 *                       punctuation in it) is no object's, and the block is
 *                       described as if the first word pointed nowhere ("Ｂ")
 *   "Ｓ\t<text>"        a counted string record
 *   "ｓ\t<32 hex>"      looks like a string record, but implausible
 *   "Ｂ\t<32 hex>"      anything else; "Ｂ\t<8 hex>" when only 4 bytes can be read
 *   "Ｘ"                the block cannot be read at all
 * Copies min(BufferSize, length) bytes and a zero byte into Buffer, which
 * must hold BufferSize + 1 bytes (a negative size counts as 0; a null Buffer
 * receives nothing). Returns the full length of the description in bytes, so
 * a host can call again with a larger buffer. Never faults on a bad address.
 */
int __stdcall GetMemoryDesc(const void *Address, char *Buffer, int BufferSize);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_H */
