// KestrinStackTarget: a C++ program built -O2 -g (GCC's default debug
// format) for KestrinAttach's allocation tracer to watch. Its blocks come
// from the C run-time's malloc, realloc and operator new, and from heaps it
// creates, in functions of their own names. Commands come on standard
// input, one a line, answered on standard output ("ok" and values, or
// "error"); the first line is "ok" and the process id.
//
//   keep N          N blocks of 40 bytes (KeepBlocks), kept      -> ok
//   release         frees the kept blocks                         -> ok
//   orders N        N objects made by MakeOrders with new, kept   -> ok ADDRESS...
//                   (the first few addresses)
//   grow N          N blocks of 16 bytes moved by realloc to 4000 in
//                   GrowBuffers, kept                             -> ok MOVED OLD NEW
//                   (how many moved, the first's old and new address)
//   heaps           two heaps created, used and destroyed (UseTwoHeaps) -> ok
//   churn start T   T threads allocating, reallocating and freeing on a
//                   heap of their own until stopped                -> ok
//   churn stop      stops them                                    -> ok PAIRS
//   pairs T N       T threads of N malloc/free pairs each, timed   -> ok MS
//   leaks N         N blocks of 28 bytes from LeakBlocks, kept     -> ok
//   entries         the first 8 bytes of ntdll's RtlAllocateHeap,
//                   RtlReAllocateHeap and RtlFreeHeap             -> ok HEX HEX HEX
//   raise           raises an exception of the program's own, which its
//                   vectored handler continues                    -> ok COUNT
//   exit            ends the program (exit code 0)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tests/attach/OwnException.h"
#include "tests/attach/TargetInput.h"

namespace {

using kestrin_target::ContinueOwnException;
using kestrin_target::continued;
using kestrin_target::kOwnCode;

struct TOrder {
  int number;
  double amount;
  TOrder *next;
  char code[8];
};

// The blocks of keep, which release frees, and the blocks the other
// commands leave (never freed).
constexpr std::size_t kMostKept = 1 << 18;
void *kept[kMostKept];
std::size_t keptCount = 0;
void *held[kMostKept];
std::size_t heldCount = 0;

void Answer(const char *text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

void Keep(void *block) {
  if (block != nullptr && keptCount < kMostKept)
    kept[keptCount++] = block;
}

void Hold(void *block) {
  if (block != nullptr && heldCount < kMostKept)
    held[heldCount++] = block;
}

__attribute__((noinline)) void KeepBlocks(unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    Keep(std::malloc(40));
}

__attribute__((noinline)) void LeakBlocks(unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    Hold(std::malloc(28));
}

__attribute__((noinline)) TOrder *MakeOrders(unsigned count) {
  TOrder *first = nullptr;
  for (unsigned i = 0; i < count; ++i) {
    TOrder *order = new TOrder{static_cast<int>(i), i * 1.5, first, "ORD"};
    first = order;
    Hold(order);
  }
  return first;
}

// A neighbour allocated right after each block keeps realloc from growing
// it in place.
__attribute__((noinline)) unsigned GrowBuffers(unsigned count, UINT_PTR *firstOld, UINT_PTR *firstNew) {
  unsigned moved = 0;
  for (unsigned i = 0; i < count; ++i) {
    char *buffer = static_cast<char *>(std::malloc(16));
    void *neighbour = std::malloc(16);
    std::strcpy(buffer, "grow");
    const UINT_PTR before = reinterpret_cast<UINT_PTR>(buffer);
    char *grown = static_cast<char *>(std::realloc(buffer, 4000));
    std::free(neighbour);
    if (grown == nullptr)
      continue;
    if (reinterpret_cast<UINT_PTR>(grown) != before) {
      if (moved == 0) {
        *firstOld = before;
        *firstNew = reinterpret_cast<UINT_PTR>(grown);
      }
      ++moved;
    }
    Hold(grown);
  }
  return moved;
}

__attribute__((noinline)) bool UseTwoHeaps() {
  HANDLE heaps[2] = {HeapCreate(0, 0, 0), HeapCreate(0, 0, 0)};
  if (heaps[0] == nullptr || heaps[1] == nullptr)
    return false;
  for (HANDLE heap : heaps) {
    void *blocks[100];
    for (void *&block : blocks)
      block = HeapAlloc(heap, 0, 48);
    for (int i = 0; i < 100; i += 2)
      blocks[i] = HeapReAlloc(heap, 0, blocks[i], 480);
    for (int i = 0; i < 100; i += 3)
      HeapFree(heap, 0, blocks[i]);
  }
  return HeapDestroy(heaps[0]) && HeapDestroy(heaps[1]);
}

// --- threads that allocate ----------------------------------------------------

volatile LONG churning = 0;
volatile LONG pairsDone = 0;
HANDLE churners[16];
int churnerCount = 0;

// The churning threads use a heap of their own, so that their blocks never
// take an address the program's other blocks had.
HANDLE churnHeap = nullptr;

__attribute__((noinline)) void ChurnOnce(unsigned i) {
  void *block = HeapAlloc(churnHeap, 0, 24 + i % 200);
  if (i % 16 == 0)
    block = HeapReAlloc(churnHeap, 0, block, 300 + i % 500);
  HeapFree(churnHeap, 0, block);
}

DWORD WINAPI Churn(LPVOID) {
  for (unsigned i = 0; churning != 0; ++i) {
    ChurnOnce(i);
    InterlockedIncrement(&pairsDone);
  }
  return 0;
}

struct TPairs {
  unsigned count;
};

DWORD WINAPI Pairs(LPVOID param) {
  const unsigned count = static_cast<TPairs *>(param)->count;
  for (unsigned i = 0; i < count; ++i) {
    // Volatile: the compiler may not drop a pair it can see through.
    void *volatile block = std::malloc(32);
    std::free(block);
  }
  return 0;
}

// Runs Threads threads of Count pairs at once; the milliseconds they took.
DWORD RunPairs(int threads, unsigned count) {
  HANDLE handles[16];
  TPairs pairs = {count};
  if (threads < 1 || threads > 16)
    return 0;
  const DWORD start = GetTickCount();
  for (int i = 0; i < threads; ++i)
    handles[i] = CreateThread(nullptr, 0, &Pairs, &pairs, 0, nullptr);
  WaitForMultipleObjects(static_cast<DWORD>(threads), handles, TRUE, INFINITE);
  const DWORD took = GetTickCount() - start;
  for (int i = 0; i < threads; ++i)
    CloseHandle(handles[i]);
  return took;
}


void AppendHex(char *text, const void *code) {
  const auto *bytes = static_cast<const unsigned char *>(code);
  char part[4];
  std::strcat(text, " ");
  for (int i = 0; i < 8; ++i) {
    std::snprintf(part, sizeof(part), "%02X", bytes[i]);
    std::strcat(text, part);
  }
}

bool Do(const char *command, char (&text)[256]) {
  std::strcpy(text, "ok");
  if (std::strncmp(command, "keep ", 5) == 0) {
    KeepBlocks(static_cast<unsigned>(std::strtoul(command + 5, nullptr, 10)));
  } else if (std::strcmp(command, "release") == 0) {
    while (keptCount > 0)
      std::free(kept[--keptCount]);
  } else if (std::strncmp(command, "orders ", 7) == 0) {
    const std::size_t before = heldCount;
    MakeOrders(static_cast<unsigned>(std::strtoul(command + 7, nullptr, 10)));
    for (std::size_t i = before; i < heldCount && i < before + 4; ++i)
      std::snprintf(text + std::strlen(text), 16, " %08lX",
                    static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(held[i])));
  } else if (std::strncmp(command, "grow ", 5) == 0) {
    UINT_PTR oldBlock = 0, newBlock = 0;
    const unsigned moved =
        GrowBuffers(static_cast<unsigned>(std::strtoul(command + 5, nullptr, 10)), &oldBlock, &newBlock);
    std::snprintf(text, sizeof(text), "ok %u %08lX %08lX", moved,
                  static_cast<unsigned long>(oldBlock), static_cast<unsigned long>(newBlock));
  } else if (std::strcmp(command, "heaps") == 0) {
    return UseTwoHeaps();
  } else if (std::strncmp(command, "churn start ", 12) == 0) {
    const int threads = std::atoi(command + 12);
    if (churnerCount != 0 || threads < 1 || threads > 16)
      return false;
    churning = 1;
    pairsDone = 0;
    for (; churnerCount < threads; ++churnerCount)
      churners[churnerCount] = CreateThread(nullptr, 0, &Churn, nullptr, 0, nullptr);
  } else if (std::strcmp(command, "churn stop") == 0) {
    churning = 0;
    WaitForMultipleObjects(static_cast<DWORD>(churnerCount), churners, TRUE, INFINITE);
    for (; churnerCount > 0; --churnerCount)
      CloseHandle(churners[churnerCount - 1]);
    std::snprintf(text, sizeof(text), "ok %ld", static_cast<long>(pairsDone));
  } else if (std::strncmp(command, "pairs ", 6) == 0) {
    char *end = nullptr;
    const int threads = static_cast<int>(std::strtol(command + 6, &end, 10));
    const unsigned count = static_cast<unsigned>(std::strtoul(end, nullptr, 10));
    std::snprintf(text, sizeof(text), "ok %lu", static_cast<unsigned long>(RunPairs(threads, count)));
  } else if (std::strncmp(command, "leaks ", 6) == 0) {
    LeakBlocks(static_cast<unsigned>(std::strtoul(command + 6, nullptr, 10)));
  } else if (std::strcmp(command, "entries") == 0) {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    for (const char *name : {"RtlAllocateHeap", "RtlReAllocateHeap", "RtlFreeHeap"})
      AppendHex(text, reinterpret_cast<const void *>(GetProcAddress(ntdll, name)));
  } else if (std::strcmp(command, "raise") == 0) {
    RaiseException(kOwnCode, 0, 0, nullptr);
    std::snprintf(text, sizeof(text), "ok %ld", static_cast<long>(continued));
  } else {
    return false;
  }
  return true;
}

} // namespace

int main() {
  AddVectoredExceptionHandler(0, ContinueOwnException);
  churnHeap = HeapCreate(0, 0, 0);
  char text[256];
  std::snprintf(text, sizeof(text), "ok %lu\n", GetCurrentProcessId());
  Answer(text);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char line[256];
  while (kestrin_target::ReadLine(input, line, sizeof(line)) && std::strcmp(line, "exit") != 0) {
    if (!Do(line, text)) {
      Answer("error\n");
      continue;
    }
    std::strcat(text, "\n");
    Answer(text);
  }
  return 0;
}
