// The node heap: one private heap for every B-tree page buffer of the
// process, from library load to unload.
#pragma once

#include <windows.h>

namespace kestrin {

// The heap; null before StartNodeHeap and after StopNodeHeap.
HANDLE NodeHeap();
// Create and destroy the heap (library load and unload). Start raises
// EBtIdxError "没有足够的内存初始化！" when the system refuses the heap.
void StartNodeHeap();
void StopNodeHeap();

} // namespace kestrin
