// The use-counted base object's destruction check and the growth of
// T32bArray's storage on the general allocator.
#include "foundation/VonkSys.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "framework/Exceptions.h"

namespace kestrin {

TSharedObject::~TSharedObject() noexcept(false) { BeforeDestruction(); }

bool TSharedObject::BeforeDestruction() {
  if (refCount_ == 0)
    return true;
  // A second exception while one unwinds the stack would end the process.
  if (!checkFailed_ && std::uncaught_exceptions() == 0) {
    checkFailed_ = true;
    std::string text = std::string("对象[") + ClassName() + "]还在使用，不能释对象";
    AssertionFailed(text.c_str(), "VonkSys", __LINE__);
  }
  checkFailed_ = true;
  return false;
}

T32bArray::T32bArray(int32_t capacity) {
  if (capacity > 0)
    SetCapacity(capacity);
}

T32bArray::~T32bArray() {
  if (BeforeDestruction())
    Clear(true);
}

void T32bArray::Push(int32_t value) {
  if (count_ >= capacity_)
    SetCapacity(count_ + 1);
  items_[count_] = value;
  ++count_;
}

int32_t T32bArray::Pop() {
  if (count_ < 1)
    return 0;
  --count_;
  return items_[count_];
}

void T32bArray::Clear(bool freeStorage) {
  count_ = 0;
  if (freeStorage)
    SetCapacity(0);
}

void T32bArray::SetCapacity(int32_t n) {
  if (n < 0)
    return;
  // Computed wide: rounding a count near the top of int32 must not wrap.
  const int64_t wanted = n;
  int64_t granule = 256;
  if (wanted <= 256)
    granule = 16;
  else if (wanted <= 4096)
    granule = 64;
  const int64_t rounded = (wanted + granule - 1) & ~(granule - 1);
  if (rounded > INT32_MAX || static_cast<uint64_t>(rounded) * sizeof(int32_t) > SIZE_MAX)
    OutOfMemoryError();
  const int32_t capacity = static_cast<int32_t>(rounded);
  if (capacity != capacity_) {
    Reallocate(items_, capacity);
    capacity_ = capacity;
  }
}

void T32bArray::ReallocateWith(const TBlockAllocator &allocator, int32_t *&items,
                               int32_t newCapacity) {
  const std::size_t bytes = static_cast<std::size_t>(newCapacity) * sizeof(int32_t);
  if (capacity_ == 0)
    items = static_cast<int32_t *>(allocator.Alloc(bytes));
  else if (newCapacity == 0) {
    allocator.Free(items);
    items = nullptr;
  } else
    items = static_cast<int32_t *>(allocator.Realloc(items, bytes));
}

namespace {

void *GeneralAlloc(std::size_t bytes) {
  void *block = std::malloc(bytes);
  if (block == nullptr)
    OutOfMemoryError();
  return block;
}

// realloc keeps the old block when it fails, so the values survive.
void *GeneralRealloc(void *block, std::size_t bytes) {
  void *moved = std::realloc(block, bytes);
  if (moved == nullptr)
    OutOfMemoryError();
  return moved;
}

const T32bArray::TBlockAllocator generalAllocator = {GeneralAlloc, GeneralRealloc, std::free};

} // namespace

void T32bArray::Reallocate(int32_t *&items, int32_t newCapacity) {
  ReallocateWith(generalAllocator, items, newCapacity);
}

} // namespace kestrin
