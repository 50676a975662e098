// The library's private heap: one system heap from load to unload, from which
// TCommon32bArray takes its storage.
#pragma once

#include <windows.h>

namespace kestrin {

// The heap; null before StartPrivateHeap and after StopPrivateHeap.
HANDLE PrivateHeap();
// Create and destroy the heap (library load and unload). Start raises
// EOutOfMemory when the system refuses the heap.
void StartPrivateHeap();
void StopPrivateHeap();

} // namespace kestrin
