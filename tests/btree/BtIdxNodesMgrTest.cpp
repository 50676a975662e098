// The node cache: filing by node number, release by the owner's test from the
// last position down, and a cache class that keeps every node.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "btree/BtIdxEngine.h"
#include "support/btree/BtIdxMemStore.h"

using namespace kestrin;
using kestrin_test::TMemBtIdx;

namespace {

// A cache that overrides only what it must: Initialize and ReleaseUnused are
// the base class's, which do nothing.
class TKeepAllNodesMgr : public TCustomBtIdxNodesMgr {
public:
  int32_t GetCount() const override { return int32_t(nodes_.size()); }
  TBtIdxNode *GetItem(int32_t index) const override {
    auto it = nodes_.begin();
    std::advance(it, index);
    return it->second;
  }
  void AddNode(TBtIdxNode *node) override { nodes_.emplace(node->NodeNo, node); }
  void RemoveNode(TBtIdxNode *node) override { nodes_.erase(node->NodeNo); }
  TBtIdxNode *FindNode(int32_t nodeNo) const override {
    const auto it = nodes_.find(nodeNo);
    return it == nodes_.end() ? nullptr : it->second;
  }
  void FreeAll() override {
    while (!nodes_.empty())
      nodes_.rbegin()->second->Free();
  }

private:
  std::map<int32_t, TBtIdxNode *> nodes_;
};

} // namespace

TEST(BtIdxNodesManager, EmptyCache) {
  TBtIdxNodesManager cache;
  cache.Initialize();
  EXPECT_EQ(cache.GetCount(), 0);
  EXPECT_EQ(cache.FindNode(1), nullptr);
  cache.FreeAll();
  EXPECT_THROW(cache.GetItem(0), EAssertionFailed);
}

TEST(BtIdxNodesManager, FilesByNumberAndKeepsTheFirstObjectOfANumber) {
  TMemBtIdx one(4, true), two(4, true);
  one.Create(1);
  two.Create(1);
  TBtIdxNode *a = one.NewNode(0, 0); // node 2
  TBtIdxNode *b = two.NewNode(0, 0); // node 2 of another tree
  TBtIdxNode *c = one.NewNode(0, 0); // node 3

  TBtIdxNodesManager cache;
  cache.Initialize();
  cache.AddNode(c);
  cache.AddNode(a);
  cache.AddNode(b);
  EXPECT_EQ(cache.GetCount(), 2);
  EXPECT_EQ(cache.FindNode(2), a);
  EXPECT_EQ(cache.GetItem(0), a);
  EXPECT_EQ(cache.GetItem(1), c);
  // Removal goes by number, whichever object asks.
  cache.RemoveNode(b);
  EXPECT_EQ(cache.FindNode(2), nullptr);
  cache.RemoveNode(c);
  EXPECT_EQ(cache.GetCount(), 0);
}

TEST(BtIdxNodesManager, ReleaseUnusedFreesWhatTheTestAllowsHighestFirst) {
  TMemBtIdx tree(4, true);
  tree.Create(1);
  for (int i = 0; i < 3; ++i)
    tree.NewNode(0, 0); // nodes 2 .. 4, Dirty
  tree.NodesMgr->OnCanRelease = [](TBtIdxNode *node) { return node->NodeNo != 3; };
  tree.NodesMgr->ReleaseUnused();
  EXPECT_EQ(tree.WrittenPages, (std::vector<int32_t>{4, 2, 1}));
  ASSERT_EQ(tree.NodesMgr->GetCount(), 1);
  EXPECT_EQ(tree.NodesMgr->GetItem(0)->NodeNo, 3);

  tree.NodesMgr->OnCanRelease = [](TBtIdxNode *) { return true; };
  tree.NodesMgr->ReleaseUnused();
  EXPECT_EQ(tree.NodesMgr->GetCount(), 0);
  tree.Root = nullptr;
}

TEST(BtIdxNodesManager, AFailedWriteStopsTheWalkAndKeepsTheLowerNodes) {
  TMemBtIdx tree(4, true);
  tree.Create(1);
  for (int i = 0; i < 3; ++i)
    tree.NewNode(0, 0);
  tree.FailWriteOf = 3;
  EXPECT_THROW(tree.NodesMgr->FreeAll(), EBtIdxError);
  EXPECT_EQ(tree.WrittenPages, std::vector<int32_t>{4});
  EXPECT_EQ(tree.NodesMgr->GetCount(), 3); // 1, 2 and the failed 3
  EXPECT_NE(tree.NodesMgr->FindNode(3), nullptr);
  tree.FailWriteOf = 0;
}

TEST(BtIdxNodesManager, ACacheWithoutReleaseKeepsEveryNodeAndTakesOverTheOldOnes) {
  TMemBtIdx tree(4, true);
  tree.Create(1);
  TBtIdxNode *leaf = tree.NewNode(0, 0);
  tree.SetNodesMgrClass(NodesMgrClass<TKeepAllNodesMgr>);
  EXPECT_EQ(tree.NodesMgr->FindNode(1), tree.Root);
  EXPECT_EQ(tree.NodesMgr->FindNode(2), leaf);
  tree.NodesMgr->ReleaseUnused();
  EXPECT_EQ(tree.NodesMgr->GetCount(), 2);
  EXPECT_TRUE(tree.CanReleaseNode(leaf));
  EXPECT_FALSE(tree.CanReleaseNode(tree.Root));
}

namespace {

// The cache of the tree with every search of its index counted.
class TCountingNodesMgr : public TBtIdxNodesManager {
public:
  TBtIdxNode *FindNode(int32_t nodeNo) const override {
    ++Lookups;
    return TBtIdxNodesManager::FindNode(nodeNo);
  }
  TBtIdxNode *FindNodeAt(int32_t nodeNo, int32_t &place) const override {
    ++Lookups;
    return TBtIdxNodesManager::FindNodeAt(nodeNo, place);
  }
  void AddNode(TBtIdxNode *node) override {
    ++Lookups;
    TBtIdxNodesManager::AddNode(node);
  }
  void RemoveNode(TBtIdxNode *node) override {
    ++Lookups;
    TBtIdxNodesManager::RemoveNode(node);
  }
  void UnfileNode(TBtIdxNode *node) override {
    ++Lookups;
    TBtIdxNodesManager::UnfileNode(node);
  }
  mutable int Lookups = 0;
};

} // namespace

// A leaf loaded and let go on every operation: one search of the index to
// load it (filed where that search found its place), one to free it, none
// when the release walk frees it; the node made on the object of one let go
// carries nothing of it: its own page, clean, with the hints it was given,
// and a new node on it is zeroed.
TEST(BtIdxNodesManager, ALoadSearchesOnceAndAReusedNodeStartsAfresh) {
  TMemBtIdx tree(4, true);
  tree.Create(1);
  tree.PutPage(5, false, 0, 0, 0, {{"e", 5}});
  tree.PutPage(3, false, 0, 0, 0, {{"c", 3}});
  tree.PutPage(4, false, 0, 0, 0, {{"d", 4}});
  tree.PageCount = 6;
  tree.SetNodesMgrClass(NodesMgrClass<TCountingNodesMgr>);
  auto &cache = static_cast<TCountingNodesMgr &>(*tree.NodesMgr);
  EXPECT_EQ(tree.GetNode(5, 0, 0)->GetValue(1), 5);

  cache.Lookups = 0;
  TBtIdxNode *leaf = tree.GetNode(3, 1, 2);
  EXPECT_EQ(cache.Lookups, 1);
  EXPECT_EQ(tree.NodesMgr->GetItem(1), leaf); // between the root (1) and page 5
  leaf->SetValue(1, 30);
  leaf->Free();
  EXPECT_EQ(cache.Lookups, 2);
  EXPECT_EQ(tree.StoredPage(3)[kBtIdxPageHeaderSize], 30);

  const int reads = tree.Reads;
  leaf = tree.GetNode(4, 1, 3);
  EXPECT_EQ(tree.Reads, reads + 1);
  EXPECT_EQ(leaf->NodeNo, 4);
  EXPECT_EQ(leaf->ParentNo, 1);
  EXPECT_EQ(leaf->ParentIndex, 3);
  EXPECT_FALSE(leaf->Dirty());
  EXPECT_EQ(leaf->EntryCount(), 1);
  EXPECT_EQ(leaf->GetValue(1), 4);
  EXPECT_EQ(tree.NodesMgr->FindNode(4), leaf);

  cache.Lookups = 0;
  tree.NodesMgr->ReleaseUnused(); // pages 4 and 5 go
  EXPECT_EQ(cache.Lookups, 0);
  EXPECT_EQ(tree.NodesMgr->GetCount(), 1);

  TBtIdxNode *fresh = tree.NewNode(0, 0);
  EXPECT_TRUE(fresh->Dirty());
  const std::vector<uint8_t> zero(std::size_t(tree.PageSize()), 0);
  EXPECT_EQ(0, std::memcmp(fresh->PageBytes(), zero.data(), zero.size()));
  EXPECT_EQ(tree.NodesMgr->FindNode(6), fresh);
}
