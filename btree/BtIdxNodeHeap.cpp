// The node heap of the B-tree engine. The heap is created without
// HEAP_GENERATE_EXCEPTIONS: a refused allocation comes back as null and is
// raised as the library's EOutOfMemory, a C++ exception that unwinds the
// engine's clean-up, where a structured exception would skip it.
#include "btree/BtIdxNodeHeap.h"

#include "btree/BtIdxCommon.h"
#include "framework/Exceptions.h"
#include "framework/Handles.h"

namespace kestrin {

namespace {
THeapHandle nodeHeap;
}

HANDLE NodeHeap() { return nodeHeap.Get(); }

void StartNodeHeap() {
  nodeHeap.Reset(HeapCreate(0, 65536, 0));
  if (nodeHeap.Empty())
    throw EBtIdxError(kBtIdxNoHeapText);
}

void StopNodeHeap() { nodeHeap.Close(); }

void *NodeHeapAlloc(std::size_t bytes) {
  void *block = !nodeHeap.Empty() ? HeapAlloc(nodeHeap.Get(), 0, bytes) : nullptr;
  if (block == nullptr)
    OutOfMemoryError();
  return block;
}

void NodeHeapFree(void *block) noexcept {
  if (block != nullptr && !nodeHeap.Empty())
    HeapFree(nodeHeap.Get(), 0, block);
}

} // namespace kestrin
