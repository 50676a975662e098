// TBtIdxNode: a new page, the three bisection searches and their tie-breaks,
// entry moves, IndexOfChild, Discard, and a page that fails to load.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree/BtIdxEngine.h"
#include "support/btree/BtIdxMemStore.h"

using namespace kestrin;
using kestrin_test::TMemBtIdx;
using kestrin_test::TTestEntry;

namespace {

// The entries of a node as (key text without padding, value).
std::vector<TTestEntry> EntriesOf(const TBtIdxNode &node) {
  // Index 0 is left out: on a branch, GetValue(0) is the first child, which has no key of its own.
  std::vector<TTestEntry> entries;
  for (int32_t i = 1; i <= node.EntryCount(); ++i) {
    // A key that fills KeyLength has no zero after it, so strnlen must be capped at that length.
    const char *key = reinterpret_cast<const char *>(node.KeyPtr(i));
    entries.push_back(
        {std::string(key, strnlen(key, std::size_t(node.Tree.KeyLength))), node.GetValue(i)});
  }
  return entries;
}

// A space follows the last entry too, so the expected strings below end in one.
std::string Describe(const std::vector<TTestEntry> &entries) {
  std::string text;
  for (const TTestEntry &e : entries)
    text += e.Key + ":" + std::to_string(e.Value) + " ";
  return text;
}

// A tree with an empty root at page 1 and a stored leaf at page 2 holding
// Entries, loaded clean.
struct TLeafFixture {
  explicit TLeafFixture(const std::vector<TTestEntry> &entries) : tree(4, false, 9, 0) {
    tree.Create(1);
    tree.PutPage(2, false, 0, 0, 0, entries);
    // PageCount is one past the highest page number and PutPage does not raise it, so it is set by
    // hand: pages 1 and 2 give 3.
    tree.PageCount = 3;
    leaf = tree.GetNode(2, 0, 0);
  }
  TMemBtIdx tree;
  // The tree's cache holds this node. After Free or Discard the pointer must not be used.
  TBtIdxNode *leaf;
};

} // namespace

TEST(BtIdxNode, NewNodeIsAZeroedDirtyLeafThatIsWrittenWhenFreed) {
  TMemBtIdx tree(8, true);
  tree.Create(2);
  TBtIdxNode *node = tree.NewNode(0, 0);
  // The number comes from PageCount: with the root at page 2 the count is 3, so the node is 3 and
  // the count becomes 4.
  EXPECT_EQ(node->NodeNo, 3);
  EXPECT_EQ(tree.PageCount, 4);
  EXPECT_TRUE(node->Dirty());
  const std::vector<uint8_t> zero(std::size_t(tree.PageSize()), 0);
  EXPECT_EQ(0, std::memcmp(node->PageBytes(), zero.data(), zero.size()));
  EXPECT_EQ(tree.NodesMgr->FindNode(3), node);

  node->Free();
  EXPECT_EQ(tree.NodesMgr->FindNode(3), nullptr);
  // Page 3 stands alone in the list, so neither Create nor NewNode wrote anything; the write waits
  // for Free.
  EXPECT_EQ(tree.WrittenPages, std::vector<int32_t>{3});
  EXPECT_EQ(tree.StoredPage(3), zero);
}

TEST(BtIdxNode, SearchesFollowTheirTieBreaks) {
  TLeafFixture fixture({{"1", 10}, {"2", 20}, {"2", 21}, {"2", 22}, {"3", 30}});
  TLeafFixture empty({});
  struct TCase {
    TBtIdxNode *node;
    const char *key;
    // FindPos gives pos, FindFirstPos gives firstPos and run, FindLastPos gives lastPos. On a miss
    // all three give the place where the key would go: "25" falls between entry 4 ("2") and entry
    // 5 ("3"), so 5, and "4" gives 6, one past the end.
    int32_t pos, firstPos, run, lastPos;
    bool found;
  };
  TBtIdxNode *leaf = fixture.leaf;
  const TCase cases[] = {
      {empty.leaf, "2", 1, 1, 0, 1, false},
      {leaf, "0", 1, 1, 0, 1, false},
      {leaf, "1", 1, 1, 1, 1, true},
      // The middle probe meets the run first; the run is entries 2 .. 4.
      {leaf, "2", 3, 2, 3, 4, true},
      {leaf, "25", 5, 5, 0, 5, false},
      {leaf, "3", 5, 5, 1, 5, true},
      {leaf, "4", 6, 6, 0, 6, false},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key);
    const std::string key = fixture.tree.MakeKey(c.key);
    // The flag starts as the opposite of the expected answer, so a search that forgets to set it
    // fails.
    bool found = !c.found;
    EXPECT_EQ(c.node->FindPos(key.data(), found), c.pos);
    EXPECT_EQ(found, c.found);
    // A miss must store 0 here; -1 would show that the run length was never written.
    int32_t run = -1;
    found = !c.found;
    EXPECT_EQ(c.node->FindFirstPos(key.data(), found, &run), c.firstPos);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(run, c.run);
    found = !c.found;
    // The run length is optional: null is accepted and the position stays the same.
    EXPECT_EQ(c.node->FindFirstPos(key.data(), found, nullptr), c.firstPos);
    found = !c.found;
    EXPECT_EQ(c.node->FindLastPos(key.data(), found), c.lastPos);
    EXPECT_EQ(found, c.found);
  }
  EXPECT_FALSE(leaf->Dirty());
}

TEST(BtIdxNode, InsertAndDeleteEntriesMoveTheRest) {
  TLeafFixture fixture({});
  TBtIdxNode &leaf = *fixture.leaf;
  const std::string a = fixture.tree.MakeKey("a"), b = fixture.tree.MakeKey("b"),
                    c = fixture.tree.MakeKey("c"), d = fixture.tree.MakeKey("d");
  // InsertEntry raises the entry count itself. The node goes b, then b d, then a b d, then a b c
  // d.
  leaf.InsertEntry(1, b.data(), 2);
  leaf.InsertEntry(2, d.data(), 4); // appends
  leaf.InsertEntry(1, a.data(), 1); // at the front
  leaf.InsertEntry(3, c.data(), 3); // in the middle
  EXPECT_TRUE(leaf.Dirty());
  EXPECT_EQ(Describe(EntriesOf(leaf)), "a:1 b:2 c:3 d:4 ");
  leaf.DeleteEntry(4); // the last: nothing moves
  EXPECT_EQ(Describe(EntriesOf(leaf)), "a:1 b:2 c:3 ");
  leaf.DeleteEntry(1);
  EXPECT_EQ(Describe(EntriesOf(leaf)), "b:2 c:3 ");
  // Key and value are overwritten separately and in place: c:3 becomes d:3, then d:40.
  leaf.SetKey(2, d.data());
  leaf.SetValue(2, 40);
  EXPECT_EQ(Describe(EntriesOf(leaf)), "b:2 d:40 ");
  // Keys are written KeyLength bytes at a time: the slot's padding stays zero.
  TMemBtIdx odd(5, false);
  odd.Create(1);
  TBtIdxNode *node = odd.NewNode(0, 0);
  const std::string key = "abcde";
  node->InsertEntry(1, key.data(), 7);
  // The five-byte key sits in an eight-byte slot. The explicit length keeps the three zeros, which
  // a plain C string would drop.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(node->KeyPtr(1)), 8),
            std::string("abcde\0\0\0", 8));
}

TEST(BtIdxNode, CopyEntriesMovesWholeEntriesAndCountZeroChangesNothing) {
  TLeafFixture fixture({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  TBtIdxNode &leaf = *fixture.leaf;
  ASSERT_FALSE(leaf.Dirty());
  leaf.CopyEntries(leaf, 1, 3, 0);
  EXPECT_FALSE(leaf.Dirty());

  // Within one node, overlapping: entries 1 .. 3 two places towards the end.
  leaf.CopyEntries(leaf, 1, 3, 3);
  // CopyEntries leaves the entry count alone, so the caller sets it: 2 kept plus 3 copied is 5.
  // Source 1 .. 3 and target 3 .. 5 share entry 3, so a copy from the front would overwrite c
  // before it was read.
  leaf.SetEntryCount(5);
  EXPECT_TRUE(leaf.Dirty());
  EXPECT_EQ(Describe(EntriesOf(leaf)), "a:1 b:2 a:1 b:2 c:3 ");
  // And back towards the front.
  leaf.CopyEntries(leaf, 3, 1, 3);
  leaf.SetEntryCount(3);
  EXPECT_EQ(Describe(EntriesOf(leaf)), "a:1 b:2 c:3 ");

  TBtIdxNode *other = fixture.tree.NewNode(0, 0);
  // The call is made on the target and the source is passed in: entries 2 and 3 of leaf land at 1
  // and 2.
  other->CopyEntries(leaf, 2, 1, 2);
  other->SetEntryCount(2);
  EXPECT_EQ(Describe(EntriesOf(*other)), "b:2 c:3 ");
  EXPECT_EQ(leaf.EntryCount(), 3);
}

TEST(BtIdxNode, IndexOfChildFindsFirstAndLastChildAndLeavesThePageClean) {
  TMemBtIdx tree(4, true);
  tree.Create(1);
  tree.PutPage(2, true, 0, 0, 11, {{"b", 12}, {"c", 13}, {"d", 14}});
  // A branch without entries still has one child, the one at index 0.
  tree.PutPage(3, true, 0, 0, 21, {});
  tree.PageCount = 4;
  TBtIdxNode *branch = tree.GetNode(2, 0, 0);
  TBtIdxNode *bare = tree.GetNode(3, 0, 0);
  // Child 0 is the number kept apart from the entries, and entry i holds child i: 11, 12, 13, 14
  // are 0 to 3.
  EXPECT_EQ(branch->IndexOfChild(11), 0);
  EXPECT_EQ(branch->IndexOfChild(13), 2);
  EXPECT_EQ(branch->IndexOfChild(14), 3);
  EXPECT_EQ(branch->IndexOfChild(15), -1);
  EXPECT_EQ(bare->IndexOfChild(21), 0);
  EXPECT_EQ(bare->IndexOfChild(22), -1);
  // Failed searches must leave the page as it was, the first child included.
  EXPECT_EQ(branch->GetValue(0), 11);
  EXPECT_FALSE(branch->Dirty());
  EXPECT_FALSE(bare->Dirty());
}

TEST(BtIdxNode, DiscardMarksThePageDeletedAndGivesBackOnlyTheLastPage) {
  TMemBtIdx tree(4, true);
  tree.Create(1);
  TBtIdxNode *middle = tree.NewNode(0, 0);
  TBtIdxNode *last = tree.NewNode(0, 0);
  ASSERT_EQ(tree.PageCount, 4);

  middle->Discard();
  // Page 2 is not the last (4 - 1 = 3), so it stays in the count and is only marked.
  EXPECT_EQ(tree.PageCount, 4);
  EXPECT_EQ(tree.NodesMgr->FindNode(2), nullptr);
  ASSERT_FALSE(tree.StoredPage(2).empty());
  EXPECT_EQ(tree.StoredPage(2)[3], 1); // IsDeleted

  last->Discard();
  // Only page 3 is given back. Page 2 is now the last and is deleted too, but the count does not
  // drop past it.
  EXPECT_EQ(tree.PageCount, 3);
  EXPECT_EQ(tree.StoredPage(3)[3], 1);
  // The next new node takes the number given back.
  EXPECT_EQ(tree.NewNode(0, 0)->NodeNo, 3);
}

TEST(BtIdxNode, APageThatFailsToLoadLeavesNoNodeBehind) {
  TLeafFixture fixture({{"a", 1}});
  TMemBtIdx &tree = fixture.tree;
  tree.PutPage(3, false, 0, 0, 0, {{"b", 2}});
  tree.PageCount = 4;
  tree.FailReadOf = 3;
  // Counted before the failing load, so a half-loaded node left in the cache would show.
  const int32_t cached = tree.NodesMgr->GetCount();
  EXPECT_THROW(tree.GetNode(3, 0, 0), EBtIdxError);
  EXPECT_EQ(tree.NodesMgr->GetCount(), cached);
  EXPECT_EQ(tree.NodesMgr->FindNode(3), nullptr);

  tree.FailReadOf = 0;
  TBtIdxNode *node = tree.GetNode(3, 0, 0);
  EXPECT_EQ(node->GetValue(1), 2);
  EXPECT_FALSE(node->Dirty());
}

TEST(BtIdxNode, ASecondObjectForACachedPageIsRefused) {
  TLeafFixture fixture({{"a", 1}});
  // Two objects for one page would hold separate copies of its bytes, and the later write would
  // undo the earlier.
  EXPECT_THROW(fixture.tree.NodesMgr->Load(fixture.tree, 2, 0, 0), EAssertionFailed);
  EXPECT_EQ(fixture.tree.NodesMgr->FindNode(2), fixture.leaf);
  EXPECT_EQ(fixture.tree.NodesMgr->GetCount(), 2);
}

TEST(BtIdxNode, AFailedWriteKeepsTheNodeAndItsChanges) {
  TLeafFixture fixture({{"a", 1}});
  fixture.leaf->SetValue(1, 5);
  fixture.tree.FailWriteOf = 2;
  EXPECT_THROW(fixture.leaf->Free(), EBtIdxError);
  // The node must still be cached before the pointer is used again, hence ASSERT.
  ASSERT_EQ(fixture.tree.NodesMgr->FindNode(2), fixture.leaf);
  EXPECT_TRUE(fixture.leaf->Dirty());
  fixture.tree.FailWriteOf = 0;
  fixture.leaf->Free();
  int32_t value;
  // On a leaf, entry 1 starts right after the page header with its four-byte value.
  std::memcpy(&value, fixture.tree.StoredPage(2).data() + kBtIdxPageHeaderSize, 4);
  EXPECT_EQ(value, 5);
}

TEST(BtIdxNode, APageBufferTheHeapCannotGiveRaisesOutOfMemory) {
  EXPECT_THROW(NodeHeapAlloc(0xFFFFFF00u), EOutOfMemory);
  // An ordinary request still succeeds after the refused one, and its buffer goes back through
  // NodeHeapFree.
  void *page = NodeHeapAlloc(512);
  EXPECT_NE(page, nullptr);
  NodeHeapFree(page);
}
