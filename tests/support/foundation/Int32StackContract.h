// The behaviour every stack of 32-bit values shares, whatever allocator holds
// its storage: granule growth, Pop and Clear, the destruction check and
// refused allocations. A test file instantiates it for one array class:
//
//   struct GeneralStack { using Array = kestrin::T32bArray; static const char *Name() {...} };
//   INSTANTIATE_TYPED_TEST_SUITE_P(General, Int32StackContract, GeneralStack);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/Exceptions.h"

template <typename Traits> class Int32StackContract : public ::testing::Test {
protected:
  using Array = typename Traits::Array;
};

TYPED_TEST_SUITE_P(Int32StackContract);

// Capacity after the N-th Push, and every value back in reverse order.
TYPED_TEST_P(Int32StackContract, GrowsOneGranuleAtATime) {
  struct Point {
    int32_t pushes;
    int32_t capacity;
  };
  const Point points[] = {{1, 16},    {16, 16},   {17, 32},     {256, 256},   {257, 320},
                          {320, 320}, {321, 384}, {4096, 4096}, {4097, 4352}, {4353, 4608}};
  typename TestFixture::Array array(0);
  EXPECT_EQ(array.Count(), 0);
  EXPECT_EQ(array.Capacity(), 0);
  EXPECT_EQ(array.Items(), nullptr);
  int32_t pushed = 0;
  for (const Point &point : points) {
    while (pushed < point.pushes) {
      array.Push(pushed * 7 - 1000);
      ++pushed;
    }
    EXPECT_EQ(array.Capacity(), point.capacity) << "after " << point.pushes << " pushes";
    EXPECT_EQ(array.Count(), point.pushes);
  }
  for (int32_t i = pushed - 1; i >= 0; --i)
    ASSERT_EQ(array.Pop(), i * 7 - 1000) << "value " << i;
  EXPECT_TRUE(array.IsEmpty());
  EXPECT_EQ(array.Capacity(), 4608) << "Pop never shrinks the storage";
}

TYPED_TEST_P(Int32StackContract, SetCapacityRoundsToTheGranuleOfTheSize) {
  struct Case {
    int32_t asked;
    int32_t capacity;
  };
  const Case cases[] = {{0, 0},     {1, 16},      {16, 16},     {17, 32},     {256, 256},
                        {257, 320}, {4096, 4096}, {4097, 4352}, {5000, 5120}, {65536, 65536}};
  for (const Case &c : cases) {
    typename TestFixture::Array array(0);
    array.SetCapacity(c.asked);
    EXPECT_EQ(array.Capacity(), c.capacity) << "SetCapacity(" << c.asked << ")";
    EXPECT_EQ(array.Items() == nullptr, c.capacity == 0) << "SetCapacity(" << c.asked << ")";
  }
  typename TestFixture::Array built(1);
  EXPECT_EQ(built.Capacity(), 16);
  built.Push(3);
  built.SetCapacity(-5);
  EXPECT_EQ(built.Capacity(), 16);
  EXPECT_EQ(built.Count(), 1);
  EXPECT_EQ(built.Pop(), 3);
}

TYPED_TEST_P(Int32StackContract, PopOnEmptyAndClear) {
  typename TestFixture::Array array(0);
  EXPECT_EQ(array.Pop(), 0);
  EXPECT_EQ(array.Count(), 0);
  EXPECT_EQ(array.Capacity(), 0);

  array.Push(7);
  array.Push(9);
  EXPECT_EQ(array.Pop(), 9);
  EXPECT_EQ(array.Pop(), 7);
  EXPECT_TRUE(array.IsEmpty());
  EXPECT_EQ(array.Pop(), 0);
  EXPECT_EQ(array.Count(), 0);

  // A pushed 0 is told apart from an empty array by IsEmpty alone.
  array.Push(0);
  EXPECT_FALSE(array.IsEmpty());

  for (int32_t i = 0; i < 20; ++i)
    array.Push(i);
  array.Clear(false);
  EXPECT_TRUE(array.IsEmpty());
  EXPECT_EQ(array.Capacity(), 32);
  EXPECT_NE(array.Items(), nullptr);
  array.Clear(true);
  EXPECT_EQ(array.Capacity(), 0);
  EXPECT_EQ(array.Items(), nullptr);
  array.Push(5);
  EXPECT_EQ(array.Capacity(), 16);
  EXPECT_EQ(array.Pop(), 5);
}

// An array still in use is not destroyed: the assertion names its class and
// the storage is left alone (freeing it through the wrong allocator, or at
// all, would harm its users). The check passes again once the count is 0.
TYPED_TEST_P(Int32StackContract, DestructionWhileInUseFailsNamingTheClass) {
  auto *array = new typename TestFixture::Array(0);
  EXPECT_EQ(array->RefCount(), 0);
  for (int32_t i = 0; i < 40; ++i)
    array->Push(i);
  EXPECT_EQ(array->AddRef(), 1);
  std::string message;
  try {
    delete array;
  } catch (const kestrin::EAssertionFailed &error) {
    message = error.Message();
  }
  const std::string expected =
      std::string("对象[") + TypeParam::Name() + "]还在使用，不能释对象 (VonkSys, line ";
  EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
  EXPECT_EQ(message.back(), ')');

  auto released = std::make_unique<typename TestFixture::Array>(1);
  released->AddRef();
  EXPECT_EQ(released->Release(), 0);
  EXPECT_NO_THROW(released.reset());
}

// A refused allocation raises EOutOfMemory and leaves the values, Count and
// Capacity as they were: a size whose bytes do not fit the address space,
// one whose granule rounding would pass the top of int32, and one the
// allocator itself must refuse.
TYPED_TEST_P(Int32StackContract, RefusedGrowthKeepsTheArray) {
  typename TestFixture::Array array(0);
  for (int32_t i = 0; i < 20; ++i)
    array.Push(i + 100);
  const int32_t sizes[] = {INT32_MAX, INT32_MAX - 100, 0x40000000, 0x3FFFFF00};
  for (int32_t size : sizes) {
    EXPECT_THROW(array.SetCapacity(size), kestrin::EOutOfMemory) << size;
    EXPECT_EQ(array.Capacity(), 32) << size;
    EXPECT_EQ(array.Count(), 20) << size;
  }
  for (int32_t i = 19; i >= 0; --i)
    ASSERT_EQ(array.Pop(), i + 100);
}

REGISTER_TYPED_TEST_SUITE_P(Int32StackContract, GrowsOneGranuleAtATime,
                            SetCapacityRoundsToTheGranuleOfTheSize, PopOnEmptyAndClear,
                            DestructionWhileInUseFailsNamingTheClass, RefusedGrowthKeepsTheArray);
