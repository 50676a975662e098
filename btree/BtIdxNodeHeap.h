// The node heap: one private heap for every B-tree page buffer of the
// process, from library load to unload.
#pragma once

#include <windows.h>

#include <cstddef>

namespace kestrin {

// The heap; null before StartNodeHeap and after StopNodeHeap.
HANDLE NodeHeap();
// Create and destroy the heap (library load and unload). Start raises
// EBtIdxError "没有足够的内存初始化！" when the system refuses the heap.
void StartNodeHeap();
void StopNodeHeap();

// A page buffer of Bytes uninitialised bytes from the node heap; raises
// EOutOfMemory when the heap cannot give it (or does not exist), never
// returns null.
void *NodeHeapAlloc(std::size_t bytes);
// Returns a buffer of NodeHeapAlloc; null is ignored.
void NodeHeapFree(void *block) noexcept;

} // namespace kestrin
