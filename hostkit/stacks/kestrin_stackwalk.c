/*
 * kestrin_stackwalk.c - the capture of kestrin_stackwalk.h.
 *
 * The walk starts from the registers of KestrinCaptureStack itself, taken by
 * a few instructions of assembly, and steps from frame to frame: the
 * module's unwind rule at the return address gives the caller's frame
 * address (its esp), its return address and the callee-saved registers
 * (ebx, ebp, esi, edi); eax, ecx and edx are lost at every call. Without a
 * rule the frame's stack is scanned (see the header).
 *
 * Shared state and why it needs no lock on the common path:
 *   - the set of known modules is an array sorted by base that is never
 *     changed once published: a registration publishes a new array, and the
 *     old ones (with every module) stay until the last stop;
 *   - decoded rules sit in a direct-mapped cache, each slot under a sequence
 *     number (odd while a writer fills it), read optimistically;
 *   - registering a module takes an SRW lock, under which nothing but this
 *     file's own work and its private heap runs.
 */
#include "kestrin_stackwalk.h"

#include "kestrin_cfi.h"
#include "kestrin_peimage.h"
#include "kestrin_stackguard.h"
#include "kestrin_stackheap.h"

#include <windows.h>
#include <string.h>

#define ESP KESTRIN_CFI_ESP
#define EIP KESTRIN_CFI_EIP
#define BIT(reg) (1u << (reg))
/* ebx, ebp, esi, edi: kept across calls by every i386 convention. */
#define CALLEE_SAVED (BIT(3) | BIT(5) | BIT(6) | BIT(7))

/* Slots of the rule cache (a power of two): a program's allocation sites
   and their callers are a few thousand return addresses. */
#define CACHE_SLOTS 4096
/* Words a scan reads in one frame without a rule: its locals and saved
   registers (1 KiB). */
#define SCAN_WORDS 256
/* Addresses a scan may ask the system about (VirtualQuery) in one frame. */
#define SCAN_QUERIES 8

typedef struct CodeModule {
  struct CodeModule *Next; /* every module ever made, for the last stop */
  uint32_t Base, End;
  uint32_t CodeStart, CodeEnd;
  KestrinUnwindTable Table;
} CodeModule;

typedef struct ModuleSet {
  struct ModuleSet *Replaced; /* kept until the last stop */
  uint32_t Count;
  CodeModule *Modules[1];
} ModuleSet;

typedef struct CacheSlot {
  volatile LONG Sequence;
  uint32_t Pc;
  uint32_t Epoch;
  uint32_t HasRule;
  KestrinUnwindRule Rule;
} CacheSlot;

static LONG starts;
static SRWLOCK registering = SRWLOCK_INIT;
static ModuleSet *volatile published;
static CodeModule *allModules;
static CacheSlot *cache;
static volatile LONG epoch;

#define COMPILER_BARRIER() __asm__ __volatile__("" ::: "memory")

/* Stores ebx, esp and ebp, esi, edi and the return address into
   Registers[3..8] as they are in the caller right after the call returns. */
void KestrinStackSnapshot(uint32_t *Registers) __asm__("_KestrinStackSnapshot");
__asm__(".text\n"
        ".globl _KestrinStackSnapshot\n"
        "_KestrinStackSnapshot:\n"
        "  movl 4(%esp), %eax\n"
        "  movl %ebx, 12(%eax)\n"
        "  leal 4(%esp), %ecx\n"
        "  movl %ecx, 16(%eax)\n"
        "  movl %ebp, 20(%eax)\n"
        "  movl %esi, 24(%eax)\n"
        "  movl %edi, 28(%eax)\n"
        "  movl (%esp), %ecx\n"
        "  movl %ecx, 32(%eax)\n"
        "  ret\n");

/* The top of the calling thread's stack: NT_TIB.StackBase, fs:[4]. */
static uint32_t StackTop(void) {
  uint32_t top;
  __asm__("movl %%fs:4, %0" : "=r"(top));
  return top;
}

/* ---- modules ---- */

static CodeModule *FindIn(const ModuleSet *set, uint32_t pc) {
  uint32_t low = 0, high = set != NULL ? set->Count : 0;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (set->Modules[middle]->Base <= pc)
      low = middle + 1;
    else
      high = middle;
  }
  if (low == 0 || pc >= set->Modules[low - 1]->End)
    return NULL;
  return set->Modules[low - 1];
}

typedef struct Registration {
  uint32_t Pc;
  CodeModule *Module;
} Registration;

static void *HeapAllocator(size_t size) { return KestrinStackAlloc(size); }

/* Reads the image that holds the pc (it may be unloaded meanwhile: run
   under the guard) into a new module. */
static void ReadModule(void *context) {
  Registration *registration = (Registration *)context;
  KestrinImage image;
  if (!KestrinFindImage((const void *)(uintptr_t)registration->Pc, &image))
    return;
  CodeModule *module = (CodeModule *)KestrinStackAlloc(sizeof *module);
  if (module == NULL)
    return;
  module->Base = (uint32_t)image.Base;
  module->End = (uint32_t)image.Base + image.Size;
  module->CodeStart = (uint32_t)image.Base + image.CodeStart;
  module->CodeEnd = (uint32_t)image.Base + image.CodeEnd;
  module->Next = allModules;
  allModules = module;
  if (image.EhFrameSize != 0) {
    uint8_t *copy = (uint8_t *)KestrinStackAlloc(image.EhFrameSize);
    if (copy != NULL) {
      memcpy(copy, (const uint8_t *)image.Base + image.EhFrame, image.EhFrameSize);
      module->Table.Data = copy;
      module->Table.Size = image.EhFrameSize;
      module->Table.Address = (uint32_t)image.Base + image.EhFrame;
      if (!KestrinIndexUnwindTable(&module->Table, HeapAllocator))
        module->Table.Count = 0;
    }
  }
  registration->Module = module;
}

/* The thread that registers a module, while it does. */
static volatile DWORD registeringThread;

static CodeModule *Register(uint32_t pc) {
  /* A capture made inside a registration (by a hook of the private heap's
     allocations) would wait on itself: it ends at the unknown module. */
  if (registeringThread == GetCurrentThreadId())
    return NULL;
  AcquireSRWLockExclusive(&registering);
  registeringThread = GetCurrentThreadId();
  ModuleSet *set = published;
  Registration registration = {pc, FindIn(set, pc)};
  if (registration.Module == NULL && starts != 0) {
    KestrinRunAbandoning(ReadModule, &registration);
  }
  if (registration.Module != NULL && FindIn(set, pc) == NULL) {
    uint32_t count = set != NULL ? set->Count : 0, at = 0;
    ModuleSet *next = (ModuleSet *)KestrinStackAlloc(sizeof *next + count * sizeof next->Modules[0]);
    if (next == NULL) {
      registration.Module = NULL;
    } else {
      while (at < count && set->Modules[at]->Base < registration.Module->Base)
        ++at;
      for (uint32_t i = 0; i < at; ++i)
        next->Modules[i] = set->Modules[i];
      next->Modules[at] = registration.Module;
      for (uint32_t i = at; i < count; ++i)
        next->Modules[i + 1] = set->Modules[i];
      next->Count = count + 1;
      next->Replaced = set;
      InterlockedExchangePointer((PVOID volatile *)&published, next);
    }
  }
  registeringThread = 0;
  ReleaseSRWLockExclusive(&registering);
  return registration.Module;
}

/* The known module that holds pc, Nearby first (the module of the frame
   below, most often the same); Query says whether an unknown one may be
   looked up and registered. */
static CodeModule *ModuleOf(uint32_t pc, CodeModule *nearby, int query) {
  if (nearby != NULL && pc >= nearby->Base && pc < nearby->End)
    return nearby;
  CodeModule *module = FindIn(published, pc);
  if (module == NULL && query && pc >= 0x10000)
    module = Register(pc);
  return module;
}

/* ---- decoded rules ---- */

static uint32_t SlotOf(uint32_t pc) { return (pc * 2654435761u >> 20) & (CACHE_SLOTS - 1); }

static int CachedRule(uint32_t pc, int *hasRule, KestrinUnwindRule *rule) {
  CacheSlot *slot = &cache[SlotOf(pc)];
  LONG sequence = slot->Sequence;
  if (sequence & 1)
    return 0;
  COMPILER_BARRIER();
  uint32_t slotPc = slot->Pc, slotEpoch = slot->Epoch;
  *hasRule = (int)slot->HasRule;
  *rule = slot->Rule;
  COMPILER_BARRIER();
  return slot->Sequence == sequence && slotPc == pc && slotEpoch == (uint32_t)epoch;
}

static void CacheRule(uint32_t pc, int hasRule, const KestrinUnwindRule *rule) {
  CacheSlot *slot = &cache[SlotOf(pc)];
  LONG sequence = slot->Sequence;
  if ((sequence & 1) || InterlockedCompareExchange(&slot->Sequence, sequence + 1, sequence) != sequence)
    return;
  slot->Pc = pc;
  slot->Epoch = (uint32_t)epoch;
  slot->HasRule = (uint32_t)hasRule;
  slot->Rule = *rule;
  InterlockedExchange(&slot->Sequence, sequence + 2);
}

/* ---- the walk ---- */

typedef struct Walk {
  uint32_t Registers[KESTRIN_CFI_REGISTERS];
  uint32_t Known;
  uint32_t Low, High; /* the stack that may be read */
  CodeModule *Module; /* the one that holds Registers[EIP] */
  void **Frames;
  unsigned Skip, Max, Count;
  int TakeFirst; /* Registers[EIP] is itself the first frame (a walk from a given frame) */
} Walk;

static int ReadStack(const Walk *walk, uint32_t address, uint32_t *value) {
  if (address < walk->Low || address > walk->High - 4)
    return 0;
  *value = *(const volatile uint32_t *)(uintptr_t)address;
  return 1;
}

static int ApplyRule(Walk *walk, const KestrinUnwindRule *rule) {
  uint32_t cfa, value, next[KESTRIN_CFI_REGISTERS] = {0}, known = 0;
  if (!(walk->Known & BIT(rule->CfaRegister)))
    return 0;
  cfa = walk->Registers[rule->CfaRegister] + (uint32_t)rule->CfaOffset;
  if (rule->CfaDeref && !ReadStack(walk, cfa, &cfa))
    return 0;
  /* eax, ecx and edx are never known past the first call: only the
     callee-saved registers and the return address are followed. */
  static const uint8_t followed[] = {3, 5, 6, 7, EIP};
  for (unsigned i = 0; i < sizeof followed; ++i) {
    unsigned reg = followed[i];
    const KestrinRegisterRule *r = &rule->Registers[reg];
    int ok = 0;
    switch (r->Kind) {
    case KestrinRegisterSame:
      ok = (CALLEE_SAVED & BIT(reg)) && (walk->Known & BIT(reg));
      value = walk->Registers[reg];
      break;
    case KestrinRegisterAtCfa: ok = ReadStack(walk, cfa + (uint32_t)r->Offset, &value); break;
    case KestrinRegisterIsCfa: ok = 1; value = cfa + (uint32_t)r->Offset; break;
    case KestrinRegisterInRegister:
      ok = r->Register < KESTRIN_CFI_REGISTERS && (walk->Known & BIT(r->Register));
      value = ok ? walk->Registers[r->Register] : 0;
      break;
    case KestrinRegisterAtRegister:
      ok = r->Register < KESTRIN_CFI_REGISTERS && (walk->Known & BIT(r->Register)) &&
           ReadStack(walk, walk->Registers[r->Register] + (uint32_t)r->Offset, &value);
      break;
    default: break;
    }
    if (ok) {
      next[reg] = value;
      known |= BIT(reg);
    }
  }
  /* The caller's frame lies above the callee's, or the walk is lost. */
  if (!(known & BIT(EIP)) || cfa <= walk->Registers[ESP] || cfa > walk->High)
    return 0;
  next[ESP] = cfa;
  memcpy(walk->Registers, next, sizeof next);
  walk->Known = known | BIT(ESP);
  return 1;
}

/* Whether the bytes before pc end a call instruction: E8 rel32, or FF /2
   with any of its operand forms. */
static int FollowsCall(const CodeModule *module, uint32_t pc) {
  if (pc < module->CodeStart + 7 || pc > module->CodeEnd)
    return 0;
  const uint8_t *b = (const uint8_t *)(uintptr_t)pc;
  if (b[-5] == 0xE8)
    return 1;
  for (unsigned length = 2; length <= 7; ++length) {
    uint8_t modrm = b[-(int)length + 1];
    unsigned mod = modrm >> 6, rm = modrm & 7, sib = rm == 4 && mod != 3;
    if (b[-(int)length] != 0xFF || ((modrm >> 3) & 7) != 2)
      continue;
    unsigned expected = 2 + sib;
    if (mod == 1)
      expected += 1;
    else if (mod == 2 || (mod == 0 && rm == 5) ||
             (mod == 0 && sib && (b[-(int)length + 2] & 7) == 5))
      expected += 4;
    if (expected == length)
      return 1;
  }
  return 0;
}

/* A frame without a rule: its return address is the first word above its
   stack pointer that follows a call in some module's code. */
static int Scan(Walk *walk) {
  unsigned queries = 0;
  uint32_t slot = walk->Registers[ESP];
  for (unsigned i = 0; i < SCAN_WORDS; ++i, slot += 4) {
    uint32_t value;
    if (!ReadStack(walk, slot, &value))
      return 0;
    if (value < 0x10000 || (value >= walk->Low && value < walk->High))
      continue;
    CodeModule *module = FindIn(published, value);
    if (module == NULL && queries < SCAN_QUERIES) {
      ++queries;
      module = Register(value);
    }
    if (module != NULL && value >= module->CodeStart && value < module->CodeEnd &&
        FollowsCall(module, value)) {
      walk->Registers[EIP] = value;
      walk->Registers[ESP] = slot + 4;
      walk->Known &= CALLEE_SAVED | BIT(ESP) | BIT(EIP);
      /* The frame passed may have used ebp for anything; a value that
         cannot be a frame above it is taken for lost. */
      if (walk->Registers[5] <= slot || walk->Registers[5] >= walk->High)
        walk->Known &= ~BIT(5);
      return 1;
    }
  }
  return 0;
}

static int Step(Walk *walk) {
  uint32_t pc = walk->Registers[EIP];
  KestrinUnwindRule rule;
  int hasRule;
  if (!CachedRule(pc, &hasRule, &rule)) {
    memset(&rule, 0, sizeof rule);
    hasRule = walk->Module->Table.Count != 0 && KestrinFindUnwindRule(&walk->Module->Table, pc, &rule);
    CacheRule(pc, hasRule, &rule);
  }
  if (!hasRule)
    return Scan(walk);
  /* The outermost frame says so: its return address is undefined. */
  if (rule.Registers[EIP].Kind == KestrinRegisterUndefined)
    return 0;
  /* A rule that needs a register lost by a scan before: scan again. */
  return ApplyRule(walk, &rule) || Scan(walk);
}

static void WalkFrames(void *context) {
  Walk *walk = (Walk *)context;
  unsigned skipped = 0;
  walk->Module = ModuleOf(walk->Registers[EIP], NULL, 1);
  if (walk->TakeFirst) {
    uint32_t pc = walk->Registers[EIP];
    if (walk->Module == NULL || pc < walk->Module->CodeStart || pc >= walk->Module->CodeEnd)
      return;
    walk->Frames[walk->Count++] = (void *)(uintptr_t)pc;
  }
  while (walk->Module != NULL && walk->Count < walk->Max) {
    if (!Step(walk))
      return;
    uint32_t pc = walk->Registers[EIP];
    walk->Module = ModuleOf(pc, walk->Module, 1);
    if (walk->Module == NULL || pc < walk->Module->CodeStart || pc >= walk->Module->CodeEnd)
      return;
    if (skipped < walk->Skip)
      ++skipped;
    else
      walk->Frames[walk->Count++] = (void *)(uintptr_t)pc;
  }
}

/* Walk's frames into Frames (at most MaxFrames); how many. */
static unsigned RunWalk(Walk *walk, void **Frames, unsigned MaxFrames) {
  walk->Frames = Frames;
  walk->Max = MaxFrames > KESTRIN_STACK_MAX_FRAMES ? KESTRIN_STACK_MAX_FRAMES : MaxFrames;
  KestrinRunAbandoning(WalkFrames, walk);
  return walk->Count;
}

__attribute__((noinline)) unsigned KestrinCaptureStack(unsigned Skip, void **Frames, unsigned MaxFrames) {
  Walk walk;
  if (starts == 0 || Frames == NULL || MaxFrames == 0)
    return 0;
  memset(&walk, 0, sizeof walk);
  KestrinStackSnapshot(walk.Registers);
  walk.Known = CALLEE_SAVED | BIT(ESP) | BIT(EIP);
  walk.Low = walk.Registers[ESP];
  walk.High = StackTop();
  walk.Skip = Skip;
  return RunWalk(&walk, Frames, MaxFrames);
}

unsigned KestrinCaptureStackFrom(const void *Frame, unsigned ArgumentBytes, void **Frames,
                                 unsigned MaxFrames) {
  Walk walk;
  uint32_t frame = (uint32_t)(uintptr_t)Frame;
  if (starts == 0 || Frames == NULL || MaxFrames == 0)
    return 0;
  memset(&walk, 0, sizeof walk);
  /* Only the calling thread's own stack, above this function's frame. */
  walk.Low = (uint32_t)(uintptr_t)&walk;
  walk.High = StackTop();
  if (frame < walk.Low || frame > walk.High - 8 || (frame & 3) != 0)
    return 0;
  walk.Registers[5] = ((const uint32_t *)Frame)[0];
  walk.Registers[EIP] = ((const uint32_t *)Frame)[1];
  walk.Registers[ESP] = frame + 8 + ArgumentBytes;
  walk.Known = BIT(5) | BIT(ESP) | BIT(EIP);
  walk.Low = frame;
  walk.TakeFirst = 1;
  return RunWalk(&walk, Frames, MaxFrames);
}

int KestrinStackWalkStart(void) {
  if (starts != 0) {
    ++starts;
    return 1;
  }
  if (!KestrinStackHeapOpen())
    return 0;
  cache = (CacheSlot *)KestrinStackAlloc(CACHE_SLOTS * sizeof *cache);
  if (cache == NULL) {
    KestrinStackHeapClose();
    return 0;
  }
  starts = 1;
  return 1;
}

void KestrinStackWalkForgetModules(void) {
  AcquireSRWLockExclusive(&registering);
  ModuleSet *set = published;
  if (set != NULL && set->Count != 0) {
    ModuleSet *next = (ModuleSet *)KestrinStackAlloc(sizeof *next);
    if (next != NULL) {
      next->Replaced = set;
      InterlockedExchangePointer((PVOID volatile *)&published, next);
    }
  }
  InterlockedIncrement(&epoch);
  ReleaseSRWLockExclusive(&registering);
}

void KestrinStackWalkStop(void) {
  if (starts == 0 || --starts != 0)
    return;
  for (ModuleSet *set = published; set != NULL;) {
    ModuleSet *replaced = set->Replaced;
    KestrinStackFree(set);
    set = replaced;
  }
  for (CodeModule *module = allModules; module != NULL;) {
    CodeModule *next = module->Next;
    KestrinStackFree((void *)module->Table.Data);
    KestrinStackFree(module->Table.Fdes);
    KestrinStackFree(module);
    module = next;
  }
  KestrinStackFree(cache);
  published = NULL;
  allModules = NULL;
  cache = NULL;
  InterlockedIncrement(&epoch);
  KestrinStackHeapClose();
}
