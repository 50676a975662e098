// The use-counted base object and the stack of 32-bit values on the general
// allocator. TSharedObject refuses destruction while it has users;
// T32bArray grows its storage by granules of 16, 64 or 256 values and never
// shrinks it on Pop. A subclass that keeps its storage elsewhere overrides
// Reallocate (TCommon32bArray of win32file/VonkWinHeap.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrin {

// A base object with a use count. The count is 0 once the object is built;
// users raise it with AddRef and lower it with Release (plain, not atomic,
// and Release never frees). Destroying an object whose count is not 0 raises
// EAssertionFailed "对象[<class name>]还在使用，不能释对象" naming module VonkSys;
// the object's storage is then left alone, since its users may still reach it.
class TSharedObject {
public:
  TSharedObject() = default;
  // Raises the check's EAssertionFailed, as above. The arrays of this kind
  // are locals and members of their one user, never held by a container or
  // a unique_ptr, whose own destructors would end the process instead.
  virtual ~TSharedObject() noexcept(false);
  TSharedObject(const TSharedObject &) = delete;
  TSharedObject &operator=(const TSharedObject &) = delete;

  // The class name the destruction check reports ("TSharedObject", ...).
  virtual const char *ClassName() const { return "TSharedObject"; }

  int32_t RefCount() const { return refCount_; }
  // Raise or lower the use count; both return the new count.
  int32_t AddRef() { return ++refCount_; }
  int32_t Release() { return --refCount_; }

protected:
  // The destruction check; every destructor that releases anything calls it
  // first and releases only when it returns true. When the object is still in
  // use the first call raises the assertion and every later call (from the
  // base classes' destructors) returns false without raising again. Nothing
  // is raised while another exception is already unwinding the stack.
  bool BeforeDestruction();

private:
  int32_t refCount_ = 0;
  bool checkFailed_ = false;
};

// A stack of 32-bit values. Capacity is always 0 or a multiple of 16; Items
// is null while Capacity is 0. Addresses from Items stay valid until the next
// Push, SetCapacity or Clear(true).
class T32bArray : public TSharedObject {
public:
  // A Capacity above 0 is passed to SetCapacity; 0 allocates nothing.
  explicit T32bArray(int32_t capacity = 0);
  ~T32bArray() override;
  const char *ClassName() const override { return "T32bArray"; }

  // The functions of one allocator; Alloc and Realloc raise instead of
  // returning null, and a failed Realloc keeps the old block.
  struct TBlockAllocator {
    void *(*Alloc)(std::size_t bytes);
    void *(*Realloc)(void *block, std::size_t bytes);
    void (*Free)(void *block);
  };

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  int32_t *Items() const { return items_; }

  // Appends Value, growing the storage by one granule when it is full.
  void Push(int32_t value);
  // Removes and returns the last value; 0 (and no change) when empty.
  int32_t Pop();
  bool IsEmpty() const { return count_ == 0; }
  // Drops every value; with FreeStorage also releases the storage.
  void Clear(bool freeStorage);
  // Sets the storage to N raised to the next multiple of its granule: 16
  // values when N <= 256, 64 when N <= 4096, 256 above. A negative N changes
  // nothing; callers never ask for less than Count. Raises EOutOfMemory when
  // the storage cannot be had, leaving the array as it was.
  void SetCapacity(int32_t n);

protected:
  // Obtains (Capacity 0), releases (NewCapacity 0) or resizes the storage,
  // keeping the values; Capacity still holds the old value. Called only by
  // SetCapacity; a failure raises and leaves Items as it was.
  virtual void Reallocate(int32_t *&items, int32_t newCapacity);

  // Reallocate's steps on the blocks of Allocator.
  void ReallocateWith(const TBlockAllocator &allocator, int32_t *&items, int32_t newCapacity);

private:
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  int32_t *items_ = nullptr;
};

} // namespace kestrin
