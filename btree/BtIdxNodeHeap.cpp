// The node heap of the B-tree engine. The heap is created without
// HEAP_GENERATE_EXCEPTIONS: a refused allocation comes back as null and is
// raised as the library's EOutOfMemory, a C++ exception that unwinds the
// engine's clean-up, where a structured exception would skip it.
#include "btree/BtIdxNodeHeap.h"

#include "btree/BtIdxCommon.h"
#include "framework/Exceptions.h"

namespace kestrin {

namespace {
HANDLE nodeHeap = nullptr;
}

HANDLE NodeHeap() { return nodeHeap; }

void StartNodeHeap() {
  nodeHeap = HeapCreate(0, 65536, 0);
  if (nodeHeap == nullptr)
    throw EBtIdxError(kBtIdxNoHeapText);
}

void StopNodeHeap() {
  if (nodeHeap != nullptr)
    HeapDestroy(nodeHeap);
  nodeHeap = nullptr;
}

void *NodeHeapAlloc(std::size_t bytes) {
  void *block = nodeHeap != nullptr ? HeapAlloc(nodeHeap, 0, bytes) : nullptr;
  if (block == nullptr)
    OutOfMemoryError();
  return block;
}

void NodeHeapFree(void *block) noexcept {
  if (block != nullptr && nodeHeap != nullptr)
    HeapFree(nodeHeap, 0, block);
}

} // namespace kestrin
