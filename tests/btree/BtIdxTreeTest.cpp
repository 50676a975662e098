// The tree core on hand-built trees in the in-memory store: the cursor
// (First, Last, Next), Find, ReadKey, SetData, the parent searches for nodes
// reached by number, and which nodes the cache keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree/BtIdxEngine.h"
#include "support/btree/BtIdxMemStore.h"
#include "support/btree/BtIdxShape.h"

using namespace kestrin;
using kestrin_test::CheckTreeShape;
using kestrin_test::TMemBtIdx;
using kestrin_test::TTestEntry;

namespace {

// Order 5: 2 .. 4 entries a node. Keys of 4 bytes.
constexpr int32_t kOrder = 5;

// Three levels, unique: 9 leaves of 3 keys k00 .. k26 (value 100 + n), three
// branches of three leaves, and the root. Pages: leaves 1 .. 9, branches
// 10 .. 12, root 13.
std::vector<std::vector<TTestEntry>> UniqueLeaves() {
  std::vector<std::vector<TTestEntry>> leaves(9);
  for (int n = 0; n < 27; ++n) {
    char key[8];
    std::snprintf(key, sizeof key, "k%02d", n);
    leaves[std::size_t(n / 3)].push_back({key, 100 + n});
  }
  return leaves;
}

// Non-unique: a run of "b" over five leaves and two branches. Values 1 .. 22
// in key order (and in the order of equal keys).
std::vector<std::vector<TTestEntry>> RunLeaves() {
  return {{{"a", 1}, {"b", 2}, {"b", 3}}, {{"b", 4}, {"b", 5}, {"b", 6}},
          {{"b", 7}, {"b", 8}},           {{"b", 9}, {"b", 10}, {"b", 11}},
          {{"b", 12}, {"c", 13}},         {{"c", 14}, {"d", 15}, {"e", 16}},
          {{"e", 17}, {"f", 18}},         {{"f", 19}, {"g", 20}},
          {{"g", 21}, {"h", 22}}};
}

struct TTree {
  TTree(bool unique, const std::vector<std::vector<TTestEntry>> &leaves)
      : tree(4, unique, 9, kOrder) {
    rootNo = tree.BuildTree(leaves, 3);
  }
  TMemBtIdx tree;
  int32_t rootNo;
};

// Numbers of the cached leaves other than the root.
std::vector<int32_t> CachedLeaves(TBtIdxEngine &tree) {
  std::vector<int32_t> leaves;
  for (int32_t i = 0; i < tree.NodesMgr->GetCount(); ++i) {
    TBtIdxNode *node = tree.NodesMgr->GetItem(i);
    if (!node->IsBranch() && node != tree.Root)
      leaves.push_back(node->NodeNo);
  }
  return leaves;
}

std::string CurrentKey(TBtIdxEngine &tree) {
  char key[5] = {};
  tree.ReadKey(key, 0, 0);
  return key;
}

} // namespace

TEST(BtIdxTree, EmptyIndexCursor) {
  TMemBtIdx tree(8, true);
  tree.Create(2);
  EXPECT_EQ(CheckTreeShape(tree), "");

  EXPECT_EQ(tree.First(), 0);
  EXPECT_TRUE(tree.Cursor.Bof);
  EXPECT_TRUE(tree.Cursor.Eof);
  EXPECT_EQ(tree.Cursor.Current, tree.Root);
  EXPECT_EQ(tree.Cursor.CurIndex, 1);
  char key[8] = {'x'};
  EXPECT_EQ(tree.ReadKey(key, 0, 0), 0);
  EXPECT_EQ(key[0], 'x');
  tree.SetData(5);
  EXPECT_FALSE(tree.Root->Dirty() && tree.Root->EntryCount() != 0);
  EXPECT_EQ(tree.Root->EntryCount(), 0);

  EXPECT_EQ(tree.Last(), 0);
  EXPECT_TRUE(tree.Cursor.Bof);
  EXPECT_TRUE(tree.Cursor.Eof);
  EXPECT_EQ(tree.Cursor.CurIndex, 0);

  EXPECT_EQ(tree.Next(), 0);
  EXPECT_EQ(tree.Cursor.Current, nullptr);
  EXPECT_TRUE(tree.Cursor.Eof);
  EXPECT_EQ(CheckTreeShape(tree), "");
}

TEST(BtIdxTree, ScansVisitEveryEntryOnceInKeyOrderKeepingOnlyTheCurrentLeaf) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique ? "unique" : "non-unique");
    const auto leaves = unique ? UniqueLeaves() : RunLeaves();
    TTree t(unique, leaves);
    ASSERT_EQ(CheckTreeShape(t.tree), "");
    std::vector<int32_t> expected;
    for (const auto &leaf : leaves)
      for (const TTestEntry &e : leaf)
        expected.push_back(e.Value);

    std::vector<int32_t> seen;
    for (int32_t value = t.tree.First(); !t.tree.Cursor.Eof; value = t.tree.Next()) {
      seen.push_back(value);
      // Leaves reached through NextNode were not cached: FindParent gave
      // them their hints, and the leaf just left is released.
      ASSERT_EQ(CheckTreeShape(t.tree), "") << "after entry " << seen.size();
      EXPECT_EQ(CachedLeaves(t.tree), std::vector<int32_t>{t.tree.Cursor.Current->NodeNo});
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(t.tree.Cursor.Current, nullptr);

    // Past the end a further Next is Last.
    EXPECT_EQ(t.tree.Next(), expected.back());
    EXPECT_FALSE(t.tree.Cursor.Eof);
    EXPECT_FALSE(t.tree.Cursor.Bof);
    EXPECT_EQ(t.tree.Cursor.CurIndex, t.tree.Cursor.Current->EntryCount());
    EXPECT_EQ(t.tree.Next(), 0);
    EXPECT_TRUE(t.tree.Cursor.Eof);
    EXPECT_EQ(CheckTreeShape(t.tree), "");
  }
}

TEST(BtIdxTree, LastDescendsThroughTheLastChildren) {
  TTree t(true, UniqueLeaves());
  EXPECT_EQ(t.tree.Last(), 126);
  EXPECT_EQ(t.tree.Cursor.Current->NodeNo, 9);
  EXPECT_EQ(t.tree.Cursor.CurIndex, 3);
  EXPECT_EQ(CurrentKey(t.tree), "k26");
  EXPECT_EQ(CheckTreeShape(t.tree), "");
}

TEST(BtIdxTree, FindHitsAndMisses) {
  TTree t(true, UniqueLeaves());
  struct TCase {
    const char *key;
    bool found;
    int32_t data, leaf, index;
  };
  const TCase cases[] = {
      {"k00", true, 100, 1, 1}, {"k05", true, 105, 2, 3},    {"k09", true, 109, 4, 1},
      {"k26", true, 126, 9, 3}, {"k13", true, 113, 5, 2},    {"a", false, 0, 0, 0},
      {"k055", false, 0, 0, 0}, {"k09\x01", false, 0, 0, 0}, {"z", false, 0, 0, 0},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = t.tree.MakeKey(c.key);
    int32_t data = -7;
    EXPECT_EQ(t.tree.Find(key.data(), data), c.found);
    if (c.found) {
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(t.tree.Cursor.Current->NodeNo, c.leaf);
      EXPECT_EQ(t.tree.Cursor.CurIndex, c.index);
    } else {
      EXPECT_EQ(data, -7);
    }
    // Find frees every leaf but the current one at once.
    EXPECT_EQ(CachedLeaves(t.tree), std::vector<int32_t>{t.tree.Cursor.Current->NodeNo});
    EXPECT_EQ(CheckTreeShape(t.tree), "");
  }
}

TEST(BtIdxTree, FindMissLeavesCursorAndFlagsEvenAfterEof) {
  TTree t(true, UniqueLeaves());
  t.tree.Last();
  t.tree.Next();
  ASSERT_TRUE(t.tree.Cursor.Eof);
  const std::string key = t.tree.MakeKey("k100");
  int32_t data = 42;
  EXPECT_FALSE(t.tree.Find(key.data(), data));
  EXPECT_EQ(data, 42);
  EXPECT_TRUE(t.tree.Cursor.Eof);
  EXPECT_FALSE(t.tree.Cursor.Bof);
  EXPECT_EQ(t.tree.Cursor.Current, nullptr);
  // The leaf the miss went through (k09 .. k11) is freed at once; the last
  // leaf, left by Next, waits for the next ReleaseUnused.
  EXPECT_EQ(CachedLeaves(t.tree), std::vector<int32_t>{9});

  const std::string present = t.tree.MakeKey("k04");
  ASSERT_TRUE(t.tree.Find(present.data(), data));
  EXPECT_FALSE(t.tree.Cursor.Eof);
}

TEST(BtIdxTree, FindInAnotherLeafWritesTheChangedLeafItLeaves) {
  TTree t(true, UniqueLeaves());
  int32_t data;
  const std::string first = t.tree.MakeKey("k01");
  ASSERT_TRUE(t.tree.Find(first.data(), data));
  t.tree.SetData(777);
  EXPECT_TRUE(t.tree.Cursor.Current->Dirty());
  EXPECT_FALSE(t.tree.Modified == 0); // set by the store's Open, not by SetData
  t.tree.WrittenPages.clear();

  const std::string other = t.tree.MakeKey("k20");
  ASSERT_TRUE(t.tree.Find(other.data(), data));
  EXPECT_EQ(t.tree.WrittenPages, std::vector<int32_t>{1});
  EXPECT_EQ(t.tree.NodesMgr->FindNode(1), nullptr);
  ASSERT_TRUE(t.tree.Find(first.data(), data));
  EXPECT_EQ(data, 777);
}

TEST(BtIdxTree, SetDataChangesOnlyAnEntryUnderTheCursor) {
  TTree t(true, UniqueLeaves());
  EXPECT_EQ(t.tree.First(), 100);
  t.tree.SetData(5);
  EXPECT_EQ(t.tree.Cursor.Current->GetValue(1), 5);
  t.tree.Last();
  t.tree.Next(); // Eof
  t.tree.WrittenPages.clear();
  t.tree.SetData(9);
  EXPECT_EQ(t.tree.First(), 5);
  EXPECT_TRUE(t.tree.WrittenPages.empty());
  EXPECT_EQ(t.tree.Cursor.Current->GetValue(1), 5);
}

TEST(BtIdxTree, ReadKeyCopiesTheAskedPartOfTheCurrentKey) {
  TMemBtIdx tree(6, true, 9, kOrder);
  tree.BuildTree({{{"abcdef", 1}}}, 3);
  tree.First();
  struct TCase {
    int32_t len, pos, result;
    const char *bytes;
  };
  const TCase cases[] = {
      {0, 0, 6, "abcdef"}, {3, 0, 3, "abc"}, {9, 0, 6, "abcdef"}, {0, 2, 4, "cdef"},
      {5, 5, 1, "f"},      {0, 6, 0, ""},    {1, -1, 0, ""},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + "," + std::to_string(c.pos));
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(tree.ReadKey(buffer, c.len, c.pos), c.result);
    EXPECT_EQ(std::string(buffer, std::size_t(c.result)), c.bytes);
    EXPECT_EQ(buffer[c.result], '#');
  }
}

// Every leaf of a tree reached by number alone, with nothing but the root
// cached: LocateNode finds its parent.
TEST(BtIdxTree, LocateNodeFindsTheParentOfEveryUncachedNode) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique ? "unique" : "non-unique");
    const auto leaves = unique ? UniqueLeaves() : RunLeaves();
    // Leaf L (1 .. 9) is child (L - 1) % 3 of branch 10 + (L - 1) / 3;
    // branch B is child B - 10 of the root.
    for (int32_t nodeNo = 1; nodeNo <= 12; ++nodeNo) {
      SCOPED_TRACE(nodeNo);
      TTree t(unique, leaves);
      TBtIdxNode *node = t.tree.LocateNode(nodeNo);
      const bool isLeaf = nodeNo <= 9;
      EXPECT_EQ(node->ParentNo, isLeaf ? 10 + (nodeNo - 1) / 3 : t.rootNo);
      EXPECT_EQ(node->ParentIndex, isLeaf ? (nodeNo - 1) % 3 : nodeNo - 10);
      EXPECT_EQ(t.tree.LocateNode(nodeNo), node);
      t.tree.NodesMgr->ReleaseUnused();
      EXPECT_EQ(CheckTreeShape(t.tree), "");
    }
  }
}

TEST(BtIdxTree, ANodeNoParentHoldsIsReportedAsCorruption) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique ? "unique" : "non-unique");
    TTree t(unique, unique ? UniqueLeaves() : RunLeaves());
    // A stray leaf, stored but pointed to by no branch.
    t.tree.PutPage(t.tree.PageCount, false, 0, 0, 0, {{"b", 1}});
    const int32_t stray = t.tree.PageCount++;
    try {
      t.tree.LocateNode(stray);
      ADD_FAILURE() << "no error";
    } catch (const EBtIdxError &e) {
      EXPECT_STREQ(e.what(), "索引文件被严重破坏，无法恢复：找不到父节点");
    }
    TBtIdxNode *node = t.tree.NodesMgr->FindNode(stray);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ParentNo, 0);
    EXPECT_EQ(node->ParentIndex, 0);
  }
}

TEST(BtIdxTree, ReleaseUnusedKeepsRootBranchesAndCurrent) {
  TTree t(true, UniqueLeaves());
  // Load a leaf of every branch, then release: leaves go, branches stay.
  for (int32_t nodeNo : {1, 5, 9})
    t.tree.LocateNode(nodeNo);
  t.tree.Cursor.Current = t.tree.NodesMgr->FindNode(5);
  t.tree.Cursor.CurIndex = 1;
  t.tree.NodesMgr->ReleaseUnused();
  std::vector<int32_t> cached;
  for (int32_t i = 0; i < t.tree.NodesMgr->GetCount(); ++i)
    cached.push_back(t.tree.NodesMgr->GetItem(i)->NodeNo);
  EXPECT_EQ(cached, (std::vector<int32_t>{5, 10, 11, 12, 13}));

  // A root leaf stays though it is a leaf.
  TMemBtIdx single(4, true, 9, kOrder);
  single.BuildTree({{{"a", 1}}}, 3);
  single.NodesMgr->ReleaseUnused();
  EXPECT_EQ(single.NodesMgr->FindNode(single.Root->NodeNo), single.Root);
}

TEST(BtIdxTree, ALeafThatFailsToLoadStaysOutOfTheCacheAndTheCursorStays) {
  TTree t(true, UniqueLeaves());
  t.tree.First();
  t.tree.FailReadOf = 2;
  t.tree.Next();
  t.tree.Next();
  EXPECT_THROW(t.tree.Next(), EBtIdxError);
  EXPECT_EQ(t.tree.NodesMgr->FindNode(2), nullptr);
  EXPECT_EQ(t.tree.Cursor.Current->NodeNo, 1);
  EXPECT_EQ(t.tree.Cursor.CurIndex, 3);
  t.tree.FailReadOf = 0;
  EXPECT_EQ(t.tree.Next(), 103);
  EXPECT_EQ(CheckTreeShape(t.tree), "");
}

TEST(BtIdxTree, DestroyingTheTreeWritesEveryDirtyNodeItCan) {
  std::vector<int32_t> written;
  {
    TTree t(true, UniqueLeaves());
    t.tree.First();
    t.tree.SetData(1);                                  // leaf 1 Dirty
    t.tree.Root->SetValue(0, t.tree.Root->GetValue(0)); // the root Dirty
    t.tree.FailWriteOf = t.rootNo;                      // and its write fails
    t.tree.WriteLog = &written;
    // The destructor cannot report: the failing node is dropped, the other
    // dirty one is written.
  }
  EXPECT_EQ(written, std::vector<int32_t>{1});
}
