// The library's private heap and the stack of 32-bit values kept on it. The
// heap is one growable system heap from library load (StartPrivateHeap) to
// unload (StopPrivateHeap); only TCommon32bArray takes memory from it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "foundation/VonkSys.h"

namespace kestrin {

// The heap; null before StartPrivateHeap and after StopPrivateHeap.
HANDLE PrivateHeap();
// Create and destroy the heap (library load and unload). Start raises
// EOutOfMemory when the system refuses the heap; Stop releases whatever is
// still allocated in it, and does nothing when there is no heap.
void StartPrivateHeap();
void StopPrivateHeap();

// Blocks of the private heap, which must exist (asserted, module VonkWin).
// Alloc and Realloc never return null: a refused block raises EOutOfMemory,
// and a failed Realloc keeps the old block. Realloc keeps the block's bytes
// and may move it. Free ignores the outcome.
void *PrivateAlloc(std::size_t bytes);
void *PrivateRealloc(void *block, std::size_t bytes);
void PrivateFree(void *block);

// T32bArray with its storage on the private heap; no such array may outlive
// the heap.
class TCommon32bArray : public T32bArray {
public:
  explicit TCommon32bArray(int32_t capacity = 0);
  ~TCommon32bArray() override;
  const char *ClassName() const override { return "TCommon32bArray"; }

protected:
  void Reallocate(int32_t *&items, int32_t newCapacity) override;
};

} // namespace kestrin
