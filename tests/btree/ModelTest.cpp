// Insertion and deletion against a model: random operations on the in-memory
// index, mirrored by a std::multimap and checked after every step (shape,
// KeyCount, cursor, Find, walks and scans), for unique and non-unique
// indexes, keys arriving in ascending, descending, random and clustered
// order (also at both ends of the key range), and geometries from the
// smallest node (Order 3) to the one 8-byte keys get in 512-byte pages
// (Order 41). Each run grows the tree, mixes insertions and deletions, then
// deletes everything in random order.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/btree/BtIdxMemStore.h"
#include "support/btree/BtIdxModel.h"

using namespace kestrin;
using namespace kestrin_test;

namespace {

struct TGeometry {
  int32_t KeyLength; // in 512-byte pages
  int32_t Order;     // what such a page holds
  int GrowSteps;     // insertions weigh most
  int MixedSteps;    // insertions and deletions balance
  int MinDepth;      // the run must have grown the tree this deep
};

// Key lengths chosen so that a 512-byte page holds few entries: with
// MinEntries 1 (Orders 3 and 4) a node may be emptied before it is rebalanced.
const TGeometry kGeometries[] = {
    {200, 3, 300, 300, 5}, {150, 4, 400, 400, 5},  {100, 5, 500, 500, 4},
    {60, 8, 1200, 800, 4}, {32, 14, 1500, 500, 3}, {8, 41, 3400, 400, 3},
};

struct TModelCase {
  TGeometry Geometry;
  bool Unique;
  TKeyOrder Order;
  uint32_t KeySpace; // 0: four times the growth steps
  uint32_t Seed;
};

void PrintTo(const TModelCase &c, std::ostream *out) {
  *out << "Order " << c.Geometry.Order << (c.Unique ? ", unique, " : ", non-unique, ")
       << KeyOrderName(c.Order) << ", seed " << c.Seed;
}

std::string CaseName(const ::testing::TestParamInfo<TModelCase> &info) {
  const TModelCase &c = info.param;
  std::string name = std::string("Order") + std::to_string(c.Geometry.Order) +
                     (c.Unique ? "Unique" : "Duplicates") + KeyOrderName(c.Order);
  if (c.KeySpace != 0)
    name += "Keys" + std::to_string(c.KeySpace);
  return name;
}

std::vector<TModelCase> AllCases() {
  std::vector<TModelCase> cases;
  uint32_t seed = 20261222;
  for (const TGeometry &geometry : kGeometries) {
    for (bool unique : {true, false})
      for (TKeyOrder order :
           {TKeyOrder::Ascending, TKeyOrder::Descending, TKeyOrder::Random, TKeyOrder::Clustered})
        cases.push_back({geometry, unique, order, 0, seed++});
    // A handful of keys, each in a long run of equal entries across leaves
    // and separators.
    cases.push_back({geometry, false, TKeyOrder::Random, 7, seed++});
    // Keys at both ends of the range at once: their span passes 32 bits.
    cases.push_back({geometry, geometry.Order % 2 == 0, TKeyOrder::EndClusters, 0, seed++});
  }
  return cases;
}

class ModelTest : public ::testing::TestWithParam<TModelCase> {};

TEST_P(ModelTest, MatchesTheModelThroughGrowthMixingAndDraining) {
  const TModelCase &c = GetParam();
  TMemBtIdx tree(c.Geometry.KeyLength, c.Unique);
  tree.Create();
  ASSERT_EQ(tree.Order, c.Geometry.Order);
  const uint32_t keySpace = c.KeySpace != 0 ? c.KeySpace : 4 * c.Geometry.GrowSteps;
  TBtIdxModel model(tree, c.Seed, c.Order, keySpace);

  for (int i = 0; i < c.Geometry.GrowSteps && model.Step(200); ++i) {
  }
  for (int i = 0; i < c.Geometry.MixedSteps && model.Step(57); ++i) {
  }
  ASSERT_FALSE(model.Failed());
  ASSERT_TRUE(model.CheckScan());
  EXPECT_GE(model.MaxDepth(), c.Geometry.MinDepth)
      << "seed " << c.Seed << ": the run stayed shallow";
  EXPECT_TRUE(model.Drain());
}

INSTANTIATE_TEST_SUITE_P(Runs, ModelTest, ::testing::ValuesIn(AllCases()), CaseName);

// Decoders for the model's 8-byte keys (eight upper-case hexadecimal digits,
// whose byte order is their value's order). One numbers every key, so that
// branch nodes search their keys' numbers, taken again after each change of
// their entries; the other gives no number to every third key: searches then
// compare numbers, or go to the byte comparison where either key has none,
// within one descent.
bool AllModelKeysByValue(void *, const void *key, int32_t len, uint32_t &value) {
  return len == 8 && ModelKeyId(key, len, value);
}

bool SomeModelKeysByValue(void *, const void *key, int32_t len, uint32_t &value) {
  uint32_t id;
  if (len != 8 || !ModelKeyId(key, len, id) || id % 3 == 0)
    return false;
  value = id;
  return true;
}

// The runs of the 8-byte geometry again with a decoder installed: every
// search must land where the comparison alone lands.
TEST(ModelTestWithDecoder, SearchesByNumberMatchTheModel) {
  const struct {
    const char *name;
    TBtIdxKeyDecodeFunc decode;
  } decoders[] = {{"every key", AllModelKeysByValue}, {"two keys in three", SomeModelKeysByValue}};
  for (const auto &decoder : decoders)
    for (const TModelCase &c : AllCases()) {
      if (c.Geometry.KeyLength != 8)
        continue;
      SCOPED_TRACE(std::string(decoder.name) + ", " +
                   CaseName(::testing::TestParamInfo<TModelCase>(c, 0)));
      TMemBtIdx tree(c.Geometry.KeyLength, c.Unique);
      tree.SetKeyCompare(BytesKeyCompare, nullptr, decoder.decode);
      tree.Create();
      const uint32_t keySpace = c.KeySpace != 0 ? c.KeySpace : 4 * c.Geometry.GrowSteps;
      TBtIdxModel model(tree, c.Seed + 1000, c.Order, keySpace);
      for (int i = 0; i < c.Geometry.GrowSteps && model.Step(200); ++i) {
      }
      for (int i = 0; i < c.Geometry.MixedSteps && model.Step(57); ++i) {
      }
      ASSERT_FALSE(model.Failed());
      ASSERT_TRUE(model.CheckScan());
      EXPECT_TRUE(model.Drain());
    }
}

} // namespace
