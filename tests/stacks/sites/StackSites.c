/* StackSites.c - the C allocation sites of StackSites.h. */
#include "StackSites.h"

static SitesAllocator allocator;
static void *volatile kept;
static volatile int work;

static const int makeLine = __LINE__ + 4;
__attribute__((noinline)) static void *MakeRecord(size_t size) {
  void *block;
  ++work;
  block = allocator(size);
  kept = block;
  ++work;
  return block;
}

static const int parseLine = __LINE__ + 3;
__attribute__((noinline)) static void *ParseRecord(size_t size) {
  ++work;
  void *block = MakeRecord(size + work * 0);
  kept = block;
  return block;
}

static const int entryLine = __LINE__ + 4;
void *SitesAllocate(SitesAllocator Allocate, size_t Size) {
  allocator = Allocate;
  ++work;
  void *block = ParseRecord(Size);
  kept = block;
  return block;
}

static const int recurseLine = __LINE__ + 6;
__attribute__((noinline)) static void *RecurseRecord(int depth) {
  void *block;
  if (depth == 0)
    block = allocator(8);
  else
    block = RecurseRecord(depth - 1);
  kept = block;
  ++work;
  return block;
}

void *SitesRecurse(SitesAllocator Allocate, int Depth) {
  allocator = Allocate;
  return RecurseRecord(Depth);
}

static const int inlineLine = __LINE__ + 3;
static inline void *InlineRecord(void) {
  ++work;
  void *block = allocator(16);
  ++work;
  return block;
}

void *SitesInlined(SitesAllocator Allocate) {
  allocator = Allocate;
  void *block = InlineRecord();
  kept = block;
  return block;
}

void SitesGetLines(SitesLines *Lines) {
  Lines->Make = makeLine;
  Lines->Parse = parseLine;
  Lines->Entry = entryLine;
  Lines->Inline = inlineLine;
  Lines->Recurse = recurseLine;
}
