/*
 * stacks_bench.c - what the host kit's call stacks cost (kestrin_stackwalk.h,
 * kestrin_symbols.h), each against a peer measured in the same run:
 *   - one capture of 8 and of 32 frames, 12 frames below the walk's first
 *     one, against a malloc/free pair of 32 bytes (what the kit's hook adds
 *     to each allocation) and against RtlCaptureStackBackTrace (the system's
 *     frame-pointer walk, which loses frames without frame pointers);
 *   - naming 10,000 distinct sites (one call in each of 10,000 functions of
 *     a module built -O2 -g, DWARF 5 and DWARF 4): a fresh symbolizer each
 *     time, the reading of the module's debug information included, against
 *     the system's dbghelp.dll naming the same DWARF 4 addresses.
 * Prints "name value" lines; bench/stacks_bench.sh pins it and makes the table.
 *   stacks_bench [ROUNDS]   (default 200000 captures of each kind)
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <dbghelp.h>

#include "kestrin_stackwalk.h"
#include "kestrin_symbols.h"

typedef void *(*BenchSite)(void *(*Where)(void));
#define SITES 10000

static double Seconds(void) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (double)now.QuadPart / (double)frequency.QuadPart;
}

static void *volatile sink;
static volatile unsigned frameSink;

typedef void (*Work)(unsigned rounds);

static void Capture8(unsigned rounds) {
  void *frames[8];
  for (unsigned i = 0; i < rounds; ++i)
    frameSink += KestrinCaptureStack(0, frames, 8);
}

static void Capture32(unsigned rounds) {
  void *frames[32];
  for (unsigned i = 0; i < rounds; ++i)
    frameSink += KestrinCaptureStack(0, frames, 32);
}

static void SystemCapture32(unsigned rounds) {
  void *frames[32];
  for (unsigned i = 0; i < rounds; ++i)
    frameSink += RtlCaptureStackBackTrace(0, 32, frames, NULL);
}

static void MallocFree(unsigned rounds) {
  for (unsigned i = 0; i < rounds; ++i) {
    sink = malloc(32);
    free(sink);
  }
}

/* Runs Work twelve frames down, so that every capture walks as far as a
   real allocation's. */
__attribute__((noinline)) static double Deep(unsigned depth, Work work, unsigned rounds) {
  if (depth != 0) {
    double seconds = Deep(depth - 1, work, rounds);
    frameSink += depth;
    return seconds;
  }
  double start = Seconds();
  work(rounds);
  return Seconds() - start;
}

/* The least of three runs of each, interleaved. */
static void TimeCaptures(unsigned rounds) {
  static const struct {
    const char *Name;
    Work Run;
  } works[] = {{"malloc_free", MallocFree}, {"capture8", Capture8}, {"capture32", Capture32},
               {"system_capture32", SystemCapture32}};
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  unsigned frames[4] = {0, 0, 0, 0};
  for (int round = 0; round < 3; ++round)
    for (int w = 0; w < 4; ++w) {
      unsigned before = frameSink;
      double seconds = Deep(12, works[w].Run, rounds);
      /* Deep adds 78 (12 + 11 + ... + 1) on its way out. */
      frames[w] = (frameSink - before - 78) / rounds;
      if (seconds < best[w])
        best[w] = seconds;
    }
  for (int w = 0; w < 4; ++w)
    printf("%s_ns %.1f\n%s_frames %u\n", works[w].Name, best[w] * 1e9 / rounds, works[w].Name, frames[w]);
}

static void *Where(void) { return __builtin_return_address(0); }

/* The return addresses of the 10,000 sites of Module. */
static int SiteAddresses(HMODULE module, void **addresses) {
  const BenchSite *sites = (const BenchSite *)(void *)GetProcAddress(module, "BenchSites");
  if (sites == NULL)
    return 0;
  for (int i = 0; i < SITES; ++i)
    addresses[i] = sites[i](Where);
  return 1;
}

static double NameOurs(void **addresses, unsigned *named) {
  KestrinSymbol symbol;
  double start = Seconds();
  KestrinSymbolsOpen();
  *named = 0;
  for (int i = 0; i < SITES; ++i)
    if (KestrinSymbolizeReturn(addresses[i], &symbol) && symbol.Line != 0)
      ++*named;
  KestrinSymbolsClose();
  return Seconds() - start;
}

static double NameDbgHelp(HMODULE module, const char *path, void **addresses, unsigned *named) {
  union {
    SYMBOL_INFO Info;
    char Room[sizeof(SYMBOL_INFO) + 256];
  } symbol;
  IMAGEHLP_LINE64 line;
  DWORD64 displacement;
  DWORD lineDisplacement;
  HANDLE session;
  double start = Seconds();
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &session, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS);
  SymInitialize(session, NULL, FALSE);
  SymLoadModuleEx(session, NULL, path, NULL, (DWORD64)(ULONG_PTR)module, 0, NULL, 0);
  *named = 0;
  for (int i = 0; i < SITES; ++i) {
    DWORD64 address = (DWORD64)(ULONG_PTR)addresses[i] - 1;
    ZeroMemory(&symbol, sizeof symbol);
    symbol.Info.SizeOfStruct = sizeof symbol.Info;
    symbol.Info.MaxNameLen = 255;
    ZeroMemory(&line, sizeof line);
    line.SizeOfStruct = sizeof line;
    if (SymFromAddr(session, address, &displacement, &symbol.Info) &&
        SymGetLineFromAddr64(session, address, &lineDisplacement, &line) && line.LineNumber != 0)
      ++*named;
  }
  SymCleanup(session);
  CloseHandle(session);
  return Seconds() - start;
}

static void TimeNaming(const char *name, const char *file, int withDbgHelp) {
  char path[MAX_PATH];
  static void *addresses[SITES];
  GetFullPathNameA(file, MAX_PATH, path, NULL);
  HMODULE module = LoadLibraryA(path);
  if (module == NULL || !SiteAddresses(module, addresses)) {
    printf("%s_missing 1\n", name);
    return;
  }
  unsigned named;
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    double seconds = NameOurs(addresses, &named);
    if (seconds < best)
      best = seconds;
  }
  printf("%s_ours_s %.3f\n%s_ours_named %u\n", name, best, name, named);
  if (withDbgHelp) {
    best = 1e9;
    for (int round = 0; round < 3; ++round) {
      double seconds = NameDbgHelp(module, path, addresses, &named);
      if (seconds < best)
        best = seconds;
    }
    printf("%s_dbghelp_s %.3f\n%s_dbghelp_named %u\n", name, best, name, named);
  }
  FreeLibrary(module);
}

int main(int argc, char **argv) {
  unsigned rounds = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 10) : 200000;
  if (!KestrinStackWalkStart())
    return 1;
  double start = Seconds();
  void *frames[32];
  KestrinCaptureStack(0, frames, 32);
  printf("first_capture_us %.1f\n", (Seconds() - start) * 1e6);
  TimeCaptures(rounds);
  KestrinStackWalkStop();
  TimeNaming("dwarf5", "StackBenchSites_d5.dll", 0);
  TimeNaming("dwarf4", "StackBenchSites_d4.dll", 1);
  return 0;
}
