// TSparseDataArray on one movable global-memory block, kept locked while the
// array holds it, resized in steps of four records.
#include "foundation/Arrays/SparseDataArray.h"

#include <cstring>

#include "framework/Exceptions.h"

namespace kestrin {

namespace {

const char *const kModule = "Arrays\\SparseDataArray";

// The lines the assertions report; callers and logs know the checks by them.
const int kLineCreate = 71;
const int kLineSetCount = 121;
const int kLineItemPtr = 151;
const int kLineDataPtr = 158;
const int kLineInsertAt = 189;
const int kLineDeleteAt = 245;

// Records the block holds for Count records: 0 for none, else the smallest
// multiple of four above Count.
int64_t CapacityFor(int32_t count) {
  return count == 0 ? 0 : (static_cast<int64_t>(count) + 4) & ~int64_t(3);
}

int32_t ReadKey(const uint8_t *record) {
  int32_t key;
  std::memcpy(&key, record, sizeof key);
  return key;
}

} // namespace

TSparseDataArray::TSparseDataArray(int32_t payloadSize) {
  // The upper bound keeps RecordSize itself from wrapping.
  Assert(payloadSize >= 0 && payloadSize <= INT32_MAX - 4, kModule, kLineCreate);
  recordSize_ = payloadSize + 4;
}

TSparseDataArray::~TSparseDataArray() { ReleaseBlock(); }

void TSparseDataArray::SetCount(int32_t newCount) {
  Assert(newCount >= 0, kModule, kLineSetCount);
  if (newCount == count_)
    return;
  if (newCount == 0) {
    ReleaseBlock();
    return;
  }
  const int64_t newCapacity = CapacityFor(newCount);
  if (newCapacity != CapacityFor(count_)) {
    if (block_.Empty())
      AllocateBlock(BlockBytes(newCapacity));
    else
      ResizeBlock(BlockBytes(newCapacity));
  }
  if (newCount > count_)
    std::memset(storage_ + static_cast<std::size_t>(count_) * recordSize_, 0,
                static_cast<std::size_t>(newCount - count_) * recordSize_);
  count_ = newCount;
}

SIZE_T TSparseDataArray::BlockBytes(int64_t capacity) const {
  const uint64_t bytes = static_cast<uint64_t>(capacity) * static_cast<uint64_t>(recordSize_);
  if (bytes > SIZE_MAX)
    OutOfMemoryError();
  return static_cast<SIZE_T>(bytes);
}

void TSparseDataArray::AllocateBlock(SIZE_T bytes) {
  TGlobalMemory block(GlobalAlloc(GMEM_MOVEABLE, bytes));
  if (block.Empty())
    OutOfMemoryError();
  void *locked = GlobalLock(block.Get());
  if (locked == nullptr)
    OutOfMemoryError();
  block_.Reset(block.Release());
  storage_ = static_cast<uint8_t *>(locked);
}

void TSparseDataArray::ResizeBlock(SIZE_T bytes) {
  // A movable block moves only while unlocked. When the resize fails the old
  // block is still whole: lock it again and keep the old Count.
  GlobalUnlock(block_.Get());
  const HGLOBAL resized = GlobalReAlloc(block_.Get(), bytes, GMEM_MOVEABLE);
  if (resized == nullptr) {
    storage_ = static_cast<uint8_t *>(GlobalLock(block_.Get()));
    OutOfMemoryError();
  }
  block_.Release(); // the old handle is the resized block's, or no longer valid
  block_.Reset(resized);
  storage_ = static_cast<uint8_t *>(GlobalLock(resized));
  if (storage_ == nullptr) {
    block_.Close();
    count_ = 0;
    OutOfMemoryError();
  }
}

void TSparseDataArray::ReleaseBlock() noexcept {
  if (storage_ != nullptr)
    GlobalUnlock(block_.Get());
  block_.Close();
  storage_ = nullptr;
  count_ = 0;
}

void *TSparseDataArray::ItemPtr(int32_t index) const {
  Assert(index >= 0 && index <= count_, kModule, kLineItemPtr);
  if (storage_ == nullptr)
    return nullptr;
  return storage_ + static_cast<std::size_t>(index) * recordSize_;
}

void *TSparseDataArray::DataPtr(int32_t index) const {
  Assert(index >= 0 && index <= count_, kModule, kLineDataPtr);
  if (storage_ == nullptr)
    return nullptr;
  return storage_ + static_cast<std::size_t>(index) * recordSize_ + sizeof(int32_t);
}

void TSparseDataArray::InsertAt(int32_t index, int32_t key) {
  Assert(index >= 0 && index <= count_, kModule, kLineInsertAt);
  const std::size_t tail = static_cast<std::size_t>(count_ - index) * recordSize_;
  SetCount(count_ + 1);
  uint8_t *record = storage_ + static_cast<std::size_t>(index) * recordSize_;
  if (tail != 0)
    std::memmove(record + recordSize_, record, tail);
  std::memset(record, 0, recordSize_);
  std::memcpy(record, &key, sizeof key);
}

void TSparseDataArray::DeleteAt(int32_t index) {
  Assert(index >= 0 && index < count_, kModule, kLineDeleteAt);
  if (index < count_ - 1) {
    uint8_t *record = storage_ + static_cast<std::size_t>(index) * recordSize_;
    std::memmove(record, record + recordSize_,
                 static_cast<std::size_t>(count_ - 1 - index) * recordSize_);
  }
  SetCount(count_ - 1);
}

bool TSparseDataArray::FindKey(int32_t key, int32_t &position) {
  if (count_ == 0) {
    position = 0;
    return false;
  }
  uint8_t *probe = storage_ + static_cast<std::size_t>(count_) * recordSize_;
  std::memcpy(probe, &key, sizeof key);
  int32_t lo = 0;
  int32_t hi = count_ - 1;
  bool found = false;
  do {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t recordKey = ReadKey(storage_ + static_cast<std::size_t>(mid) * recordSize_);
    const int32_t probeKey = ReadKey(probe);
    if (recordKey == probeKey) {
      lo = mid;
      found = true;
      break;
    }
    if (recordKey < probeKey)
      lo = mid + 1;
    else
      hi = mid - 1;
  } while (hi >= lo);
  position = lo;
  return found;
}

} // namespace kestrin
