// The private heap of the library.
#include "win32file/VonkWinHeap.h"

#include "framework/Exceptions.h"

namespace kestrin {

namespace {
HANDLE privateHeap = nullptr;
}

HANDLE PrivateHeap() { return privateHeap; }

void StartPrivateHeap() {
  privateHeap = HeapCreate(0, 0, 0);
  if (privateHeap == nullptr)
    OutOfMemoryError();
}

void StopPrivateHeap() {
  if (privateHeap != nullptr)
    HeapDestroy(privateHeap);
  privateHeap = nullptr;
}

} // namespace kestrin
