/*
 * StacksCHost.c - a C program that records where it allocates, as a host of
 * the kit's stack modules does: its malloc wrapper captures the stack (its
 * own frame dropped), and the program names the frames of the block it made
 * through two levels of its own, prints them, closes the modules, and then
 * raises and handles an exception of its own through the kit's guard.
 * Output: "lines MAKE PARSE", then "frame I TEXT" for each frame.
 * Exit code: 0; 2 when the modules do not start, 3 when dbghelp stays
 * loaded after the close, 4 when its own exception does not come back to it.
 * Built at -O0 with DWARF 4 and at -O2 with GCC's default (DWARF 5).
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "OwnException.h"
#include "kestrin_stackwalk.h"
#include "kestrin_symbols.h"


static void *frames[8];
static unsigned frameCount;
static void *volatile kept;
static volatile int work;

__attribute__((noinline)) static void *RecordedMalloc(size_t size) {
  frameCount = KestrinCaptureStack(1, frames, 8);
  return malloc(size);
}

static const int makeLine = __LINE__ + 3;
__attribute__((noinline)) static void *MakeNode(int fields) {
  ++work;
  void *node = RecordedMalloc((size_t)fields * 8);
  ++work;
  return node;
}

static const int parseLine = __LINE__ + 3;
__attribute__((noinline)) static void ParseNodes(int count) {
  ++work;
  kept = MakeNode(count);
  ++work;
}

int main(void) {
  HMODULE dbghelpBefore = GetModuleHandleA("dbghelp.dll");
  if (!KestrinStackWalkStart())
    return 2;
  if (!KestrinSymbolsOpen()) {
    KestrinStackWalkStop();
    return 2;
  }
  ParseNodes(3);
  printf("lines %d %d\n", makeLine, parseLine);
  for (unsigned i = 0; i < frameCount; ++i) {
    KestrinSymbol symbol;
    char text[1024];
    KestrinSymbolizeReturn(frames[i], &symbol);
    KestrinFormatSymbol(&symbol, text, sizeof text);
    printf("frame %u %s\n", i, text);
  }
  free(kept);
  KestrinSymbolsClose();
  KestrinStackWalkStop();
  if (GetModuleHandleA("dbghelp.dll") != dbghelpBefore)
    return 3;
  if (!OwnExceptionReturns())
    return 4;
  return 0;
}
