/*
 * kestrin_allocstacks.c - the recorder of kestrin_allocstacks.h: the hooks in
 * the C run-time's import table, the block table and the stack table.
 *
 * Block table: open addressing by block address, linear probing, deletion by
 * shifting the entries after a hole back (no tombstones), so a probe ends at
 * the first empty slot. Each slot is the address and its stack id.
 *
 * Stack table: the distinct stacks one after the other in one reserved
 * range of pages, committed as it fills (each: its hash, its frame count and
 * frames); a stack's id is its word offset plus one. An index of ids by
 * hash finds an equal stack.
 *
 * Hooks and the end of a recording: a hook counts itself in InFlight before
 * it reads Recording and touches a table, and out after (an allocation's
 * hook around the heap's call too: what it was given while Recording was
 * set, it records); Suspend clears Recording, restores the import entries
 * and waits until InFlight is zero, so a thread that took the hook's
 * address before the restore finds Recording clear and only calls on.
 * Keeping (from just before the log the records are to match until the
 * suspension): a block given back keeps its record, as the log may have
 * seen it; a new block at its address replaces the record. A block whose
 * record went just before keeping began, on its way back to the heap, gets
 * it again. The real functions stay in statics that
 * are never cleared, and the hooks are code of the module this file is in.
 */
#include "kestrin_allocstacks.h"

#include "kestrin_stackwalk.h"
#include "kestrin_symbols.h"

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef LPVOID(WINAPI *AllocFunction)(HANDLE, DWORD, SIZE_T);
typedef LPVOID(WINAPI *ReAllocFunction)(HANDLE, DWORD, LPVOID, SIZE_T);
typedef BOOL(WINAPI *FreeFunction)(HANDLE, DWORD, LPVOID);

enum {
  MostPatches = 16,
  MinSlots = 8192,                  /* 64 KiB of block table at the least */
  StackReserve = 64 * 1024 * 1024,  /* address space for distinct stacks */
  StackCommitStep = 64 * 1024,
  MinStackIndex = 4096,
  /* Frames of the run-time, captured on top of the frames asked for and
     dropped (its malloc and the function that calls the heap). */
  ExtraFrames = 4
};

typedef struct Slot {
  uintptr_t Block; /* 0: empty */
  uint32_t Stack;
} Slot;

typedef struct Patch {
  void **Entry;
  void *Original;
  void *Hook;
} Patch;

/* --- state ------------------------------------------------------------- */

static AllocFunction realAlloc;
static ReAllocFunction realReAlloc;
static FreeFunction realFree;

static HANDLE recordedHeap;
static unsigned framesWanted;
static uintptr_t crtStart, crtEnd; /* the run-time's image; empty when it is ours */
static Patch patches[MostPatches];
static unsigned patchCount;
static int active;
static volatile LONG keeping; /* blocks given back keep their records */
static volatile LONG recording;
static volatile LONG inFlight;
static SRWLOCK tableLock = SRWLOCK_INIT;

static Slot *slots;
static SIZE_T slotCount, liveBlocks;

static uint32_t *stackWords; /* the reserved range */
static SIZE_T stackUsed, stackCommitted; /* in words, in bytes */
static uint32_t *stackIndex;
static SIZE_T stackIndexSize, stackCount;

/* --- memory ------------------------------------------------------------ */

static void *TakeZeroed(SIZE_T bytes) {
  return VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

static void Give(void *pages) {
  if (pages != NULL)
    VirtualFree(pages, 0, MEM_RELEASE);
}

/* --- block table ------------------------------------------------------- */

static SIZE_T Home(uintptr_t block, SIZE_T count) {
  const uint32_t hash = (uint32_t)((block >> 3) * 2654435761u);
  return (SIZE_T)(((uint64_t)hash * count) >> 32);
}

/* Moves every entry into a table of Count slots; 0 when there is no room. */
static int Rehash(SIZE_T count) {
  Slot *table = (Slot *)TakeZeroed(count * sizeof(Slot));
  SIZE_T i;
  if (table == NULL)
    return 0;
  for (i = 0; i < slotCount; ++i)
    if (slots[i].Block != 0) {
      SIZE_T at = Home(slots[i].Block, count);
      while (table[at].Block != 0)
        at = at + 1 == count ? 0 : at + 1;
      table[at] = slots[i];
    }
  Give(slots);
  slots = table;
  slotCount = count;
  return 1;
}

/* The slot of Block, or of the empty slot where it would go. */
static SIZE_T Find(uintptr_t block) {
  SIZE_T at = Home(block, slotCount);
  while (slots[at].Block != 0 && slots[at].Block != block)
    at = at + 1 == slotCount ? 0 : at + 1;
  return at;
}

static void Put(uintptr_t block, uint32_t stack) {
  SIZE_T at;
  if (8 * (liveBlocks + 1) > 7 * slotCount && !Rehash((liveBlocks + 1) * 8 / 5))
    return; /* no memory: the block stays without a stack */
  at = Find(block);
  if (slots[at].Block == 0)
    ++liveBlocks;
  slots[at].Block = block;
  slots[at].Stack = stack;
}

/* Removes Block's entry; returns its stack, 0 when it had none. */
static uint32_t Take(uintptr_t block) {
  SIZE_T hole = Find(block), next;
  const uint32_t stack = slots[hole].Stack;
  if (slots[hole].Block == 0)
    return 0;
  /* Shift back each following entry whose home does not lie in (hole, next]. */
  for (next = hole + 1 == slotCount ? 0 : hole + 1; slots[next].Block != 0;
       next = next + 1 == slotCount ? 0 : next + 1) {
    const SIZE_T home = Home(slots[next].Block, slotCount);
    const int between = hole <= next ? hole < home && home <= next : hole < home || home <= next;
    if (!between) {
      slots[hole] = slots[next];
      hole = next;
    }
  }
  slots[hole].Block = 0;
  slots[hole].Stack = 0;
  --liveBlocks;
  if (slotCount > MinSlots && 2 * liveBlocks < slotCount) {
    SIZE_T count = liveBlocks * 8 / 5;
    Rehash(count < MinSlots ? (SIZE_T)MinSlots : count); /* no memory: stays as large */
  }
  return stack;
}

/* --- stack table ------------------------------------------------------- */

static uint32_t HashFrames(void *const *frames, unsigned count) {
  uint32_t hash = 2166136261u ^ count;
  unsigned i;
  for (i = 0; i < count; ++i)
    hash = (hash ^ (uint32_t)(uintptr_t)frames[i]) * 16777619u;
  return hash == 0 ? 1 : hash;
}

static int SameStack(uint32_t id, uint32_t hash, void *const *frames, unsigned count) {
  const uint32_t *entry = stackWords + (id - 1);
  return entry[0] == hash && entry[1] == count &&
         memcmp(entry + 2, frames, count * sizeof(void *)) == 0;
}

static int GrowStackIndex(void) {
  const SIZE_T size = stackIndexSize == 0 ? (SIZE_T)MinStackIndex : 2 * stackIndexSize;
  uint32_t *index = (uint32_t *)TakeZeroed(size * sizeof(uint32_t));
  SIZE_T i;
  if (index == NULL)
    return 0;
  for (i = 0; i < stackIndexSize; ++i)
    if (stackIndex[i] != 0) {
      SIZE_T at = stackWords[stackIndex[i] - 1] & (size - 1);
      while (index[at] != 0)
        at = (at + 1) & (size - 1);
      index[at] = stackIndex[i];
    }
  Give(stackIndex);
  stackIndex = index;
  stackIndexSize = size;
  return 1;
}

/* The id of the stack of Count frames, added when new; 0 without room. */
static uint32_t Intern(void *const *frames, unsigned count) {
  const uint32_t hash = HashFrames(frames, count);
  const SIZE_T words = 2 + count;
  SIZE_T at;
  uint32_t id;
  if (2 * (stackCount + 1) > stackIndexSize && !GrowStackIndex())
    return 0;
  for (at = hash & (stackIndexSize - 1); stackIndex[at] != 0; at = (at + 1) & (stackIndexSize - 1))
    if (SameStack(stackIndex[at], hash, frames, count))
      return stackIndex[at];
  if ((stackUsed + words) * 4 > stackCommitted) {
    const SIZE_T commit = stackCommitted + StackCommitStep;
    if (commit > StackReserve ||
        VirtualAlloc((char *)stackWords + stackCommitted, StackCommitStep, MEM_COMMIT,
                     PAGE_READWRITE) == NULL)
      return 0;
    stackCommitted = commit;
  }
  id = (uint32_t)stackUsed + 1;
  stackWords[stackUsed] = hash;
  stackWords[stackUsed + 1] = count;
  memcpy(stackWords + stackUsed + 2, frames, count * sizeof(void *));
  stackUsed += words;
  stackIndex[at] = id;
  ++stackCount;
  return id;
}

/* --- the hooks --------------------------------------------------------- */

static int InCrt(const void *frame) {
  return (uintptr_t)frame >= crtStart && (uintptr_t)frame < crtEnd;
}

/* Records Block under the stack of the hook's caller (HookFrame the hook's
   frame address, ArgumentBytes its arguments): the frames from the first
   one past the run-time's. The walk starts at the hook's return address,
   not at this function: the kit's own frames may have no unwind table
   (clang writes none for C by default). */
__attribute__((noinline)) static void Record(uintptr_t block, const void *hookFrame,
                                             unsigned argumentBytes) {
  void *frames[KESTRIN_STACK_MAX_FRAMES];
  unsigned count, first = 0;
  uint32_t stack;
  if (KestrinSymbolizing())
    return;
  /* The run-time's frames come first. */
  count = KestrinCaptureStackFrom(hookFrame, argumentBytes, frames, framesWanted + ExtraFrames);
  while (first < count && InCrt(frames[first]))
    ++first;
  count -= first;
  if (count > framesWanted)
    count = framesWanted;
  AcquireSRWLockExclusive(&tableLock);
  stack = count != 0 ? Intern(frames + first, count) : 0;
  Put(block, stack);
  ReleaseSRWLockExclusive(&tableLock);
}

static uint32_t Forget(uintptr_t block) {
  uint32_t stack;
  AcquireSRWLockExclusive(&tableLock);
  stack = Take(block);
  ReleaseSRWLockExclusive(&tableLock);
  return stack;
}

/* Gives Block its stack again unless a new block at its address has one. */
static void Restore(uintptr_t block, uint32_t stack) {
  AcquireSRWLockExclusive(&tableLock);
  if (slots[Find(block)].Block == 0)
    Put(block, stack);
  ReleaseSRWLockExclusive(&tableLock);
}

static LPVOID WINAPI RecordedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  LPVOID block;
  LONG recorded;
  if (heap != recordedHeap)
    return realAlloc(heap, flags, size);
  /* Whether to record is decided on the way in: a block given out while
     recording is on is recorded, however late the hook gets to it. */
  InterlockedIncrement(&inFlight);
  recorded = recording;
  block = realAlloc(heap, flags, size);
  if (block != NULL && recorded)
    Record((uintptr_t)block, __builtin_frame_address(0), 3 * sizeof(void *));
  InterlockedDecrement(&inFlight);
  return block;
}

static LPVOID WINAPI RecordedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size) {
  uint32_t before = 0;
  LPVOID moved;
  LONG recorded;
  if (heap != recordedHeap)
    return realReAlloc(heap, flags, block, size);
  /* The old entry goes first: once the block is given back another thread
     may be given its address. */
  InterlockedIncrement(&inFlight);
  recorded = recording;
  if (recorded && !keeping && block != NULL)
    before = Forget((uintptr_t)block);
  moved = realReAlloc(heap, flags, block, size);
  if (recorded) {
    /* Kept from the start of the log on: the block as it was may be in it. */
    if (before != 0 && (moved == NULL || (moved != block && keeping)))
      Restore((uintptr_t)block, before);
    if (moved != NULL)
      Record((uintptr_t)moved, __builtin_frame_address(0), 4 * sizeof(void *));
  }
  InterlockedDecrement(&inFlight);
  return moved;
}

static BOOL WINAPI RecordedHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  uint32_t stack = 0;
  LONG recorded;
  BOOL freed;
  if (heap != recordedHeap || block == NULL)
    return realFree(heap, flags, block);
  InterlockedIncrement(&inFlight);
  recorded = recording;
  if (recorded && !keeping)
    stack = Forget((uintptr_t)block);
  freed = realFree(heap, flags, block);
  if (stack != 0 && keeping)
    Restore((uintptr_t)block, stack); /* the log may have seen it before it went */
  InterlockedDecrement(&inFlight);
  return freed;
}

/* --- the import table -------------------------------------------------- */

/* The hook for an imported function's name, and the real function's
   static; null for a name that is none of the heap functions. */
static void *HookFor(const char *name, void ***real) {
  static const struct {
    const char *Name;
    int Kind;
  } names[] = {{"HeapAlloc", 0},       {"RtlAllocateHeap", 0}, {"HeapReAlloc", 1},
               {"RtlReAllocateHeap", 1}, {"HeapFree", 2},       {"RtlFreeHeap", 2}};
  unsigned i;
  for (i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(name, names[i].Name) == 0) {
      switch (names[i].Kind) {
      case 0:
        *real = (void **)&realAlloc;
        return (void *)RecordedHeapAlloc;
      case 1:
        *real = (void **)&realReAlloc;
        return (void *)RecordedHeapReAlloc;
      default:
        *real = (void **)&realFree;
        return (void *)RecordedHeapFree;
      }
    }
  return NULL;
}

/* Collects the entries of Module's import table to replace and the real
   functions; the count of entries. Only what lies inside the image is read. */
static unsigned FindEntries(HMODULE module) {
  const BYTE *base = (const BYTE *)module;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS32 *nt;
  const IMAGE_DATA_DIRECTORY *directory;
  const IMAGE_IMPORT_DESCRIPTOR *import;
  DWORD size;
  unsigned count = 0;
  if (dos->e_magic != IMAGE_DOS_SIGNATURE)
    return 0;
  nt = (const IMAGE_NT_HEADERS32 *)(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
    return 0;
  size = nt->OptionalHeader.SizeOfImage;
  directory = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory->VirtualAddress == 0 || directory->VirtualAddress >= size)
    return 0;
  for (import = (const IMAGE_IMPORT_DESCRIPTOR *)(base + directory->VirtualAddress);
       (const BYTE *)(import + 1) <= base + size && import->Name != 0; ++import) {
    const DWORD names = import->OriginalFirstThunk != 0 ? import->OriginalFirstThunk
                                                        : import->FirstThunk;
    DWORD i;
    if (names >= size || import->FirstThunk >= size)
      continue;
    for (i = 0; names + 4 * (i + 1) <= size && import->FirstThunk + 4 * (i + 1) <= size; ++i) {
      const DWORD thunk = ((const DWORD *)(base + names))[i];
      void **entry = (void **)(base + import->FirstThunk) + i;
      void **real;
      void *hook;
      if (thunk == 0)
        break;
      if ((thunk & IMAGE_ORDINAL_FLAG32) != 0 || thunk + 2 >= size)
        continue;
      hook = HookFor((const char *)base + thunk + 2, &real);
      if (hook == NULL || count == MostPatches)
        continue;
      if (*real == NULL)
        *real = *entry;
      patches[count].Entry = entry;
      patches[count].Original = *entry;
      patches[count].Hook = hook;
      ++count;
    }
  }
  return count;
}

/* Writes Value into an import entry (the table may be read-only). */
static void WriteEntry(void **entry, void *value) {
  DWORD protection;
  if (VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &protection)) {
    InterlockedExchangePointer(entry, value);
    VirtualProtect(entry, sizeof *entry, protection, &protection);
  }
}

static void Hook(void) {
  unsigned i;
  for (i = 0; i < patchCount; ++i)
    WriteEntry(patches[i].Entry, patches[i].Hook);
}

static void Unhook(void) {
  unsigned i;
  for (i = 0; i < patchCount; ++i)
    WriteEntry(patches[i].Entry, patches[i].Original);
}

/* --- the recording ----------------------------------------------------- */

/* Where a call of Code lands: an import stub ("jmp [entry]", what a
   linker makes for a function not declared dllimport) or an incremental
   linker's jump ("jmp rel32") is followed. */
static const BYTE *CallTarget(const BYTE *code) {
  int hops;
  for (hops = 0; hops < 4; ++hops) {
    if (code[0] == 0xFF && code[1] == 0x25)
      code = *(const BYTE *const *)*(const BYTE *const *)(code + 2);
    else if (code[0] == 0xE9)
      code = code + 5 + *(const LONG *)(code + 1);
    else
      break;
  }
  return code;
}

/* The module of the run-time this file is linked with: the one whose code
   malloc is (for a static run-time, this module itself). */
static HMODULE CrtModule(void) {
  HMODULE module = NULL;
  void *(*allocate)(size_t) = malloc;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCSTR)CallTarget((const BYTE *)(void *)allocate), &module))
    return NULL;
  return module;
}

static void FreeTables(void) {
  Give(slots);
  Give(stackIndex);
  Give(stackWords);
  slots = NULL;
  stackIndex = NULL;
  stackWords = NULL;
  slotCount = liveBlocks = stackUsed = stackCommitted = stackIndexSize = stackCount = 0;
}

DWORD KestrinAllocStacksStart(unsigned frames) {
  HMODULE crt, self = NULL;
  if (active)
    return ERROR_BUSY;
  if (frames == 0 || frames > KESTRIN_STACK_MAX_FRAMES)
    return ERROR_INVALID_PARAMETER;
  crt = CrtModule();
  if (crt == NULL)
    return ERROR_NOT_SUPPORTED;
  realAlloc = NULL;
  realReAlloc = NULL;
  realFree = NULL;
  patchCount = FindEntries(crt);
  if (patchCount == 0 || realAlloc == NULL || realReAlloc == NULL || realFree == NULL)
    return ERROR_NOT_SUPPORTED;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     (LPCSTR)(void *)Record, &self);
  crtStart = crtEnd = 0;
  if (crt != self) {
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)crt;
    const IMAGE_NT_HEADERS32 *nt = (const IMAGE_NT_HEADERS32 *)((const BYTE *)crt + dos->e_lfanew);
    crtStart = (uintptr_t)crt;
    crtEnd = crtStart + nt->OptionalHeader.SizeOfImage;
  }
  slots = (Slot *)TakeZeroed(MinSlots * sizeof(Slot));
  stackWords = (uint32_t *)VirtualAlloc(NULL, StackReserve, MEM_RESERVE, PAGE_READWRITE);
  if (slots == NULL || stackWords == NULL || !GrowStackIndex() || !KestrinStackWalkStart()) {
    FreeTables();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  slotCount = MinSlots;
  recordedHeap = (HANDLE)_get_heap_handle();
  framesWanted = frames;
  active = 1;
  KestrinAllocStacksResume();
  /* A call that another thread began through the entry as it was may still
     be waiting for the heap's lock: it goes first, so that its block comes
     before anything the caller logs next. */
  HeapLock(recordedHeap);
  HeapUnlock(recordedHeap);
  Sleep(1);
  return ERROR_SUCCESS;
}

void KestrinAllocStacksKeep(void) {
  if (active && recording)
    InterlockedExchange(&keeping, 1);
}

void KestrinAllocStacksSuspend(void) {
  if (!active || !recording)
    return;
  InterlockedExchange(&recording, 0);
  Unhook();
  while (InterlockedCompareExchange(&inFlight, 0, 0) != 0)
    Sleep(0);
  InterlockedExchange(&keeping, 0);
}

void KestrinAllocStacksResume(void) {
  if (!active || recording)
    return;
  InterlockedExchange(&recording, 1);
  Hook();
}

int KestrinAllocStacksActive(void) { return active; }

unsigned KestrinAllocStackId(const void *block) {
  SIZE_T at;
  if (!active || block == NULL)
    return 0;
  at = Find((uintptr_t)block);
  return slots[at].Block != 0 ? slots[at].Stack : 0;
}

unsigned KestrinAllocStackFrames(unsigned id, void **frames) {
  const uint32_t *entry;
  if (!active || id == 0 || id > stackUsed)
    return 0;
  entry = stackWords + (id - 1);
  memcpy(frames, entry + 2, entry[1] * sizeof(void *));
  return entry[1];
}

void KestrinAllocStacksUsage(SIZE_T *blocks, SIZE_T *blockBytes, SIZE_T *stackBytes) {
  AcquireSRWLockShared(&tableLock);
  if (blocks != NULL)
    *blocks = liveBlocks;
  if (blockBytes != NULL)
    *blockBytes = slotCount * sizeof(Slot);
  if (stackBytes != NULL)
    *stackBytes = stackCommitted + stackIndexSize * sizeof(uint32_t);
  ReleaseSRWLockShared(&tableLock);
}

void KestrinAllocStacksEnd(void) {
  if (!active)
    return;
  KestrinAllocStacksSuspend();
  FreeTables();
  KestrinStackWalkStop();
  active = 0;
}
