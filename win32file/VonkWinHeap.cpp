// The private heap of the library and TCommon32bArray's storage on it.
#include "win32file/VonkWinHeap.h"

#include "framework/Handles.h"

#include "framework/Exceptions.h"

namespace kestrin {

namespace {

THeapHandle privateHeap;

// The heap of a block call; using it outside the library's life is a
// programming error.
HANDLE UsedHeap(int line) {
  Assert(!privateHeap.Empty(), "VonkWin", line);
  return privateHeap.Get();
}

} // namespace

HANDLE PrivateHeap() { return privateHeap.Get(); }

void StartPrivateHeap() {
  // Growable from 4 KiB. Created without HEAP_GENERATE_EXCEPTIONS: a refused
  // block comes back as null and is raised as EOutOfMemory, which unwinds
  // the callers' clean-up where the system's structured exception would skip it.
  privateHeap.Reset(HeapCreate(0, 4096, 0));
  if (privateHeap.Empty())
    OutOfMemoryError();
}

void StopPrivateHeap() { privateHeap.Close(); }

void *PrivateAlloc(std::size_t bytes) {
  void *block = HeapAlloc(UsedHeap(__LINE__), 0, bytes);
  if (block == nullptr)
    OutOfMemoryError();
  return block;
}

// HeapReAlloc keeps the old block when it fails, so the bytes survive.
void *PrivateRealloc(void *block, std::size_t bytes) {
  void *moved = HeapReAlloc(UsedHeap(__LINE__), 0, block, bytes);
  if (moved == nullptr)
    OutOfMemoryError();
  return moved;
}

void PrivateFree(void *block) { HeapFree(UsedHeap(__LINE__), 0, block); }

// SetCapacity is called here again, not through T32bArray's constructor,
// because a base constructor would reach the base Reallocate.
TCommon32bArray::TCommon32bArray(int32_t capacity) : T32bArray(0) {
  if (capacity > 0)
    SetCapacity(capacity);
}

// The storage goes here for the same reason: the base destructor would
// release it through the base Reallocate.
TCommon32bArray::~TCommon32bArray() {
  if (BeforeDestruction())
    Clear(true);
}

void TCommon32bArray::Reallocate(int32_t *&items, int32_t newCapacity) {
  static const TBlockAllocator privateAllocator = {PrivateAlloc, PrivateRealloc, PrivateFree};
  ReallocateWith(privateAllocator, items, newCapacity);
}

} // namespace kestrin
