// TSparseDataArray: capacity classes of the block, zero-filled records, the
// binary search's insertion point, the assertions, and failed allocations.
#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Arrays/SparseDataArray.h"
#include "framework/Exceptions.h"

using namespace kestrin;

namespace {

int32_t KeyAt(TSparseDataArray &array, int32_t index) {
  int32_t key;
  std::memcpy(&key, array.ItemPtr(index), sizeof key);
  return key;
}

std::vector<int32_t> Keys(TSparseDataArray &array) {
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < array.Count(); ++i)
    keys.push_back(KeyAt(array, i));
  return keys;
}

// Inserts Key where FindKey says, as the node cache does.
void InsertSorted(TSparseDataArray &array, int32_t key) {
  int32_t position = -1;
  ASSERT_FALSE(array.FindKey(key, position)) << key;
  array.InsertAt(position, key);
}

// Records the block holds: its size over the record size.
SIZE_T BlockRecords(TSparseDataArray &array) {
  HGLOBAL handle = GlobalHandle(array.ItemPtr(0));
  return handle == nullptr ? 0 : GlobalSize(handle) / array.RecordSize();
}

bool AllZero(const void *bytes, std::size_t length) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  for (std::size_t i = 0; i < length; ++i)
    if (p[i] != 0)
      return false;
  return true;
}

// An empty array: no records, no block, and FindKey misses at 0.
void ExpectEmpty(TSparseDataArray &array) {
  EXPECT_EQ(array.Count(), 0);
  EXPECT_EQ(array.ItemPtr(0), nullptr);
  int32_t position = -1;
  EXPECT_FALSE(array.FindKey(5, position));
  EXPECT_EQ(position, 0);
}

} // namespace

TEST(SparseDataArray, NewArrayHasNoBlock) {
  TSparseDataArray array(4);
  EXPECT_EQ(array.RecordSize(), 8);
  ExpectEmpty(array);
}

TEST(SparseDataArray, FindKeyGivesTheHitOrTheInsertionPoint) {
  TSparseDataArray array(4);
  InsertSorted(array, 5);
  InsertSorted(array, 9);
  struct Case {
    int32_t key;
    bool found;
    int32_t position;
  };
  const Case cases[] = {{7, false, 1}, {9, true, 1},        {10, false, 2},     {-3, false, 0},
                        {5, true, 0},  {INT_MIN, false, 0}, {INT_MAX, false, 2}};
  for (const Case &c : cases) {
    int32_t position = -1;
    EXPECT_EQ(array.FindKey(c.key, position), c.found) << c.key;
    EXPECT_EQ(position, c.position) << c.key;
  }
}

// Keys compare as signed 32-bit numbers, extremes included (a subtraction or
// an unsigned comparison gets these wrong).
TEST(SparseDataArray, ExtremeKeysKeepSignedOrder) {
  TSparseDataArray array(0);
  for (int32_t key : {1, INT_MIN, -1, INT_MAX, 0, INT_MAX - 1, INT_MIN + 1})
    InsertSorted(array, key);
  EXPECT_EQ(Keys(array),
            (std::vector<int32_t>{INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX}));
  for (int32_t i = 0; i < array.Count(); ++i) {
    int32_t position = -1;
    EXPECT_TRUE(array.FindKey(KeyAt(array, i), position));
    EXPECT_EQ(position, i);
  }
  EXPECT_EQ(array.RecordSize(), 4);
  EXPECT_EQ(static_cast<char *>(array.DataPtr(2)), static_cast<char *>(array.ItemPtr(2)) + 4);
}

// The block holds the smallest multiple of four records above Count: it
// changes only when Count crosses into another class, growing or shrinking.
TEST(SparseDataArray, BlockSizeFollowsTheCapacityClasses) {
  struct Step {
    int32_t count;
    SIZE_T records;
  };
  const Step steps[] = {{1, 4},   {3, 4},  {4, 8}, {7, 8}, {8, 12}, {11, 12},
                        {12, 16}, {8, 12}, {7, 8}, {5, 8}, {3, 4},  {1, 4}};
  TSparseDataArray array(6);
  for (const Step &step : steps) {
    array.SetCount(step.count);
    EXPECT_EQ(BlockRecords(array), step.records) << "Count " << step.count;
  }
  array.SetCount(0);
  EXPECT_EQ(array.ItemPtr(0), nullptr);
  array.InsertAt(0, 42);
  EXPECT_EQ(BlockRecords(array), 4u);
  EXPECT_EQ(KeyAt(array, 0), 42);
}

// New records are zero bytes even where the block held other bytes before:
// records given up by a shrink, and the spare record FindKey wrote its probe
// key into.
TEST(SparseDataArray, NewRecordsAreZeroBytes) {
  TSparseDataArray array(6);
  array.SetCount(3);
  EXPECT_TRUE(AllZero(array.ItemPtr(0), 3 * 10));
  std::memset(array.ItemPtr(0), 0xAB, 3 * 10);
  array.SetCount(1);
  array.SetCount(3);
  EXPECT_TRUE(AllZero(array.ItemPtr(1), 2 * 10));

  int32_t position;
  array.FindKey(77, position);
  array.SetCount(4);
  EXPECT_TRUE(AllZero(array.ItemPtr(3), 10));

  std::memset(array.DataPtr(3), 0xCD, 6);
  array.DeleteAt(3);
  array.FindKey(-5, position);
  array.InsertAt(3, 12);
  EXPECT_EQ(KeyAt(array, 3), 12);
  EXPECT_TRUE(AllZero(array.DataPtr(3), 6));
}

// Insertion and deletion move whole records: each payload stays with its key.
TEST(SparseDataArray, PayloadsTravelWithTheirKeys) {
  TSparseDataArray array(5);
  auto insert = [&](int32_t key) {
    int32_t position;
    ASSERT_FALSE(array.FindKey(key, position));
    array.InsertAt(position, key);
    std::memset(array.DataPtr(position), key & 0xFF, 5);
  };
  for (int32_t key : {50, 10, 40, 20, 30, 60, 5, 45})
    insert(key);
  auto erase = [&](int32_t key) {
    int32_t position;
    ASSERT_TRUE(array.FindKey(key, position));
    array.DeleteAt(position);
  };
  erase(5);
  erase(40);
  erase(60);
  EXPECT_EQ(Keys(array), (std::vector<int32_t>{10, 20, 30, 45, 50}));
  for (int32_t i = 0; i < array.Count(); ++i) {
    const auto *payload = static_cast<const unsigned char *>(array.DataPtr(i));
    for (int b = 0; b < 5; ++b)
      ASSERT_EQ(payload[b], KeyAt(array, i) & 0xFF) << "record " << i;
  }
}

TEST(SparseDataArray, DeletingTheOnlyRecordReleasesTheBlock) {
  TSparseDataArray array(4);
  array.InsertAt(0, 3);
  array.DeleteAt(0);
  ExpectEmpty(array);
}

// Every precondition fails with the default text, the module and the line of
// its check, and leaves the array as it was. Index Count (the spare record)
// is a valid address.
TEST(SparseDataArray, AssertionsNameModuleAndLine) {
  TSparseDataArray array(4);
  for (int32_t key : {10, 20, 30})
    InsertSorted(array, key);
  EXPECT_EQ(static_cast<char *>(array.ItemPtr(3)), static_cast<char *>(array.ItemPtr(0)) + 3 * 8);
  EXPECT_EQ(static_cast<char *>(array.DataPtr(3)), static_cast<char *>(array.ItemPtr(3)) + 4);

  struct Case {
    const char *what;
    std::function<void()> call;
    int line;
  };
  const Case cases[] = {
      {"construction -1", [] { TSparseDataArray bad(-1); }, 71},
      {"construction too large", [] { TSparseDataArray bad(INT_MAX - 3); }, 71},
      {"SetCount -1", [&] { array.SetCount(-1); }, 121},
      {"ItemPtr -1", [&] { array.ItemPtr(-1); }, 151},
      {"ItemPtr Count+1", [&] { array.ItemPtr(4); }, 151},
      {"DataPtr -1", [&] { array.DataPtr(-1); }, 158},
      {"DataPtr Count+1", [&] { array.DataPtr(4); }, 158},
      {"InsertAt -1", [&] { array.InsertAt(-1, 5); }, 189},
      {"InsertAt Count+1", [&] { array.InsertAt(4, 5); }, 189},
      {"DeleteAt -1", [&] { array.DeleteAt(-1); }, 245},
      {"DeleteAt Count", [&] { array.DeleteAt(3); }, 245},
  };
  for (const Case &c : cases) {
    std::string message;
    try {
      c.call();
    } catch (const EAssertionFailed &error) {
      message = error.Message();
    }
    EXPECT_EQ(message,
              "Assertion failure (Arrays\\SparseDataArray, line " + std::to_string(c.line) + ")")
        << c.what;
    EXPECT_EQ(Keys(array), (std::vector<int32_t>{10, 20, 30})) << c.what;
  }
  TSparseDataArray empty(4);
  EXPECT_THROW(empty.DeleteAt(0), EAssertionFailed);
  EXPECT_NO_THROW(empty.ItemPtr(0));
}

// A block the system refuses raises EOutOfMemory; the array keeps its block,
// its Count and its records, and goes on working.
TEST(SparseDataArray, RefusedBlockKeepsTheArray) {
  TSparseDataArray empty(4);
  EXPECT_THROW(empty.SetCount(0x1FFFFFF0), EOutOfMemory);
  ExpectEmpty(empty);

  TSparseDataArray array(4);
  for (int32_t key : {10, 20, 30})
    InsertSorted(array, key);
  for (int32_t count : {0x1FFFFFF0, INT_MAX}) {
    EXPECT_THROW(array.SetCount(count), EOutOfMemory) << count;
    EXPECT_EQ(array.Count(), 3);
    EXPECT_EQ(Keys(array), (std::vector<int32_t>{10, 20, 30}));
  }
  InsertSorted(array, 25);
  EXPECT_EQ(Keys(array), (std::vector<int32_t>{10, 20, 25, 30}));
  EXPECT_EQ(BlockRecords(array), 8u);
}
