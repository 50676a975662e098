// A library that happens to be called Kestrin.dll and is no part of Kestrin
// (built as foreign/Kestrin.dll, which the target loads on command): like
// many a module of a program, it keeps the handle of the C run-time's heap in
// its data. The heaps it knows of are the program's, and KestrinAttach must
// walk them all the same.
#include <windows.h>

#include <malloc.h>

namespace {
volatile HANDLE crtHeap = nullptr;
}

extern "C" __declspec(dllexport) HANDLE ForeignCrtHeap() { return crtHeap; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH)
    crtHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
  return TRUE;
}
