/*
 * kestrin_heapnames.c - the heap names of kestrin_heapnames.h: the process
 * heap, then each loaded C run-time asked for its heap, then each loaded
 * module's writable data searched for the handle.
 */
#include "kestrin_heapnames.h"

#include "kestrin_heaplog.h"

/* The C run-times that keep a heap of their own for malloc and new. */
static const char *const runTimes[] = {"msvcrt.dll",   "ucrtbase.dll", "msvcr120.dll",
                                       "msvcr110.dll", "msvcr100.dll", "msvcr90.dll",
                                       "msvcr80.dll"};

typedef INT_PTR(__cdecl *HeapHandleCall)(void);
typedef BOOL(WINAPI *EnumModulesCall)(HANDLE, HMODULE *, DWORD, DWORD *);

/* Name (Capacity bytes) = Prefix then Module's file name without its folder. */
static int PutModuleName(char *name, int capacity, const char *prefix, HMODULE module) {
  char path[MAX_PATH];
  const char *file = path, *p;
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path)
    lstrcpynA(path, "?", sizeof path);
  for (p = path; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/')
      file = p + 1;
  lstrcpynA(name, prefix, capacity);
  if (lstrlenA(name) + 1 < capacity)
    lstrcpynA(name + lstrlenA(name), file, capacity - lstrlenA(name));
  return lstrlenA(name);
}

int KestrinHeapName(HANDLE heap, char *name, int capacity) {
  /* The modules are listed without a heap: this many is the most looked at. */
  HMODULE modules[1024];
  DWORD needed = 0, count, i;
  EnumModulesCall enumModules;
  if (name == NULL || capacity <= 0)
    return 0;
  name[0] = '\0';
  if (heap == NULL)
    return 0;
  if (heap == GetProcessHeap()) {
    lstrcpynA(name, "the process heap", capacity);
    return lstrlenA(name);
  }
  for (i = 0; i < sizeof runTimes / sizeof runTimes[0]; ++i) {
    const HMODULE module = GetModuleHandleA(runTimes[i]);
    HeapHandleCall call;
    if (module == NULL)
      continue;
    call = (HeapHandleCall)(void (*)(void))GetProcAddress(module, "_get_heap_handle");
    if (call != NULL && (HANDLE)call() == heap)
      return PutModuleName(name, capacity, "the C run-time's heap, ", module);
  }
  enumModules = (EnumModulesCall)(void (*)(void))GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                                "K32EnumProcessModules");
  if (enumModules == NULL || !enumModules(GetCurrentProcess(), modules, sizeof modules, &needed))
    return 0;
  count = needed / sizeof modules[0];
  if (count > sizeof modules / sizeof modules[0])
    count = sizeof modules / sizeof modules[0];
  for (i = 0; i < count; ++i)
    if (KestrinIsModuleHeap(modules[i], heap))
      return PutModuleName(name, capacity, "a heap of ", modules[i]);
  return 0;
}
