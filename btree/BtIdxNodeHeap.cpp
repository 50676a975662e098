// The node heap of the B-tree engine.
#include "btree/BtIdxNodeHeap.h"

#include "btree/BtIdxCommon.h"
#include "framework/Exceptions.h"

namespace kestrin {

namespace {
HANDLE nodeHeap = nullptr;
}

HANDLE NodeHeap() { return nodeHeap; }

void StartNodeHeap() {
  nodeHeap = HeapCreate(HEAP_GENERATE_EXCEPTIONS, 65536, 0);
  if (nodeHeap == nullptr)
    throw EBtIdxError(kBtIdxNoHeapText);
}

void StopNodeHeap() {
  if (nodeHeap != nullptr)
    HeapDestroy(nodeHeap);
  nodeHeap = nullptr;
}

} // namespace kestrin
