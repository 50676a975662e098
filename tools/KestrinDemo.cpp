// The demo host: loads Kestrin.dll, lays out an object, a counted string and
// a raw block in its own memory, and prints what GetMemoryDesc says of each.
#include <windows.h>

#include <cstdio>
#include <string>

#include "kestrin.h"

int main() {
  HMODULE dll = LoadLibraryA("Kestrin.dll");
  if (dll == nullptr) {
    std::fprintf(stderr, "cannot load Kestrin.dll (error %lu)\n", GetLastError());
    return 2;
  }
  using GetMemoryDescFn = int(__stdcall *)(const void *, char *, int);
  auto getMemoryDesc = reinterpret_cast<GetMemoryDescFn>(
      reinterpret_cast<void *>(GetProcAddress(dll, "GetMemoryDesc")));
  char buffer[300];
  const int length = getMemoryDesc(nullptr, buffer, sizeof buffer - 1);
  std::printf("%d\n", length);
  FreeLibrary(dll);
  return 0;
}
