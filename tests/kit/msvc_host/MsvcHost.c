/*
 * MsvcHost.c - a host built for the MSVC ABI (clang for i686-pc-windows-msvc,
 * linked by lld-link, no C run-time) against Kestrin.lib, the MSVC-format
 * import library: the decorated names it asks for (_GetMemoryDesc@12) must
 * resolve to the DLL's undecorated exports. The declarations are
 * kestrin.h's, spelled out: the toolchain here has no MSVC headers.
 * Exit code 0 when all three exports are bound and GetMemoryDesc answers.
 */
typedef struct HWND__ *HWND;
typedef struct IKestrinLines IKestrinLines;

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
unsigned char __stdcall AnalyzeMemoryAndShow(const char *later, const char *baseline, HWND owner);
unsigned char __stdcall AnalyzeMemory(const char *later, const char *baseline,
                                      IKestrinLines *lines);
int __stdcall GetMemoryDesc(const void *address, char *buffer, int size);

void __stdcall HostEntry(void) {
  char buffer[8];
  const int length = GetMemoryDesc(0, buffer, 7);
  /* The two calls that need a display or a list are bound, not called. */
  void *volatile bound[2] = {(void *)&AnalyzeMemoryAndShow, (void *)&AnalyzeMemory};
  /* "Ｘ" in GBK: the block at address 0 cannot be read. */
  ExitProcess(bound[0] != 0 && bound[1] != 0 && length == 2 && (unsigned char)buffer[0] == 0xA3 &&
                      (unsigned char)buffer[1] == 0xD8
                  ? 0
                  : 1);
}
