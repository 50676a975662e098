// TCommon32bArray: the stack of 32-bit values on the library's private heap.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "support/foundation/Int32StackContract.h"
#include "win32file/VonkWinHeap.h"

using namespace kestrin;

namespace {

struct PrivateStack {
  using Array = TCommon32bArray;
  static const char *Name() { return "TCommon32bArray"; }
};

// Blocks in use on the private heap.
int BusyBlocks() {
  int busy = 0;
  PROCESS_HEAP_ENTRY entry{};
  HeapLock(PrivateHeap());
  while (HeapWalk(PrivateHeap(), &entry))
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
      ++busy;
  HeapUnlock(PrivateHeap());
  return busy;
}

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Private, Int32StackContract, PrivateStack);

// Every storage step, from the constructor's first block to the destructor's
// release, goes to the private heap.
TEST(Common32bArray, StorageLivesOnThePrivateHeap) {
  ASSERT_NE(PrivateHeap(), nullptr);
  const int before = BusyBlocks();
  auto array = std::make_unique<TCommon32bArray>(1);
  ASSERT_NE(array->Items(), nullptr);
  EXPECT_EQ(HeapSize(PrivateHeap(), 0, array->Items()), 16u * 4);
  EXPECT_EQ(BusyBlocks(), before + 1);
  for (int32_t i = 0; i < 300; ++i)
    array->Push(i);
  EXPECT_EQ(HeapSize(PrivateHeap(), 0, array->Items()), 320u * 4);
  EXPECT_EQ(BusyBlocks(), before + 1);
  array.reset();
  EXPECT_EQ(BusyBlocks(), before);

  TCommon32bArray cleared(0);
  cleared.Push(1);
  cleared.Clear(true);
  EXPECT_EQ(BusyBlocks(), before);
}

TEST(PrivateHeap, BlocksKeepTheirBytesWhenResized) {
  auto *block = static_cast<unsigned char *>(PrivateAlloc(8));
  for (int i = 0; i < 8; ++i)
    block[i] = static_cast<unsigned char>(i + 1);
  block = static_cast<unsigned char *>(PrivateRealloc(block, 100000));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(block[i], i + 1);
  PrivateFree(block);
  EXPECT_THROW(PrivateAlloc(0xFFFFFF00u), EOutOfMemory);
}
