// TSparseDataArray: fixed-size records ordered by a 32-bit signed key that
// opens each record, in one contiguous block found by binary search. It maps
// sparse integer keys to small payloads (the node cache files each loaded
// node under its node number with the node's address as payload).
//
// Record layout, native byte order: key (int32) at offset 0, then
// RecordSize - 4 opaque payload bytes. The block holds cap(Count) records,
// cap(0) = 0 and cap(n) = (n + 4) with the two low bits cleared (the smallest
// multiple of four above n), so while Count > 0 the record at index Count,
// the spare record, lies inside the block.
#pragma once

#include <windows.h>

#include <cstdint>

#include "framework/Handles.h"

namespace kestrin {

class TSparseDataArray {
public:
  // PayloadSize >= 0 (asserted); the array starts empty with no block.
  explicit TSparseDataArray(int32_t payloadSize);
  ~TSparseDataArray();
  TSparseDataArray(const TSparseDataArray &) = delete;
  TSparseDataArray &operator=(const TSparseDataArray &) = delete;

  int32_t Count() const { return count_; }
  int32_t RecordSize() const { return recordSize_; }

  // Resizes to NewCount records (asserted >= 0), keeping the first ones; new
  // records are zero bytes. 0 releases the block. Raises EOutOfMemory when
  // the block cannot be had; the array then keeps its block and Count.
  void SetCount(int32_t newCount);

  // The address of record Index (its key) and of its payload; 0 <= Index <=
  // Count (asserted), Count being the spare record. Null while the array has
  // no block. Valid only until the next change of Count.
  void *ItemPtr(int32_t index) const;
  void *DataPtr(int32_t index) const;

  // Inserts a record with Key and a zero payload before record Index
  // (0 <= Index <= Count, asserted; Count appends). The array stores where it
  // is told: insert at FindKey's Position to keep the keys ascending.
  void InsertAt(int32_t index, int32_t key);
  // Removes record Index (0 <= Index < Count, asserted); removing the last
  // record releases the block.
  void DeleteAt(int32_t index);

  // Binary search of ascending keys. True with Position at a record of Key
  // (any one of equal keys); false with Position at the first record whose
  // key is greater, or Count. Uses the spare record as scratch space.
  bool FindKey(int32_t key, int32_t &position);

private:
  // Bytes of a block of Capacity records; raises EOutOfMemory past SIZE_T.
  SIZE_T BlockBytes(int64_t capacity) const;
  // A new block of Bytes, or the block resized to Bytes; raises EOutOfMemory
  // and leaves the array as it was when the system refuses.
  void AllocateBlock(SIZE_T bytes);
  void ResizeBlock(SIZE_T bytes);
  // Unlocks and frees the block; the array is empty afterwards.
  void ReleaseBlock() noexcept;

  // The movable global-memory block, locked (at storage_) for as long as the
  // array holds it.
  TGlobalMemory block_{nullptr};
  uint8_t *storage_ = nullptr;
  int32_t count_ = 0;
  int32_t recordSize_;
};

} // namespace kestrin
