// Insertion and deletion on trees built page by page: each way a full node
// passes entries on (right or left sibling, leaves and branch nodes), leaf,
// branch and root splits, each way an underfull node is mended (borrowing
// right or left, merging either way, root collapse), where the cursor ends
// after each of them, the separators refreshed, the pages given up, and the
// refusals that must leave the index untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/btree/BtIdxMemStore.h"
#include "support/btree/BtIdxModel.h"
#include "support/btree/BtIdxShape.h"

using namespace kestrin;
using namespace kestrin_test;

namespace {

// With 100-byte keys a 512-byte page holds 4 entries: Order 5, MinEntries 2.
constexpr int32_t kSmallKey = 100;

// A tree to build: a leaf with its key numbers, or a branch over children.
struct TShape {
  std::vector<uint32_t> Keys;
  std::vector<TShape> Children;
};

TShape Leaf(std::vector<uint32_t> keys) { return {std::move(keys), {}}; }
TShape Branch(std::vector<TShape> children) { return {{}, std::move(children)}; }

uint32_t SmallestKey(const TShape &shape) {
  return shape.Children.empty() ? shape.Keys.front() : SmallestKey(shape.Children.front());
}

// A leaf entry's data: distinct from its key number, so that a value that
// lands in the wrong entry shows.
int32_t DataOf(uint32_t id) { return static_cast<int32_t>(id) * 7 + 1; }

// Stores Shape page by page and opens it: the root is page 1, the other nodes
// follow breadth first, left to right (so a test names node k as page 1 + k),
// each level chained. Only the root is loaded, as after opening a stored index.
void Build(TMemBtIdx &tree, const TShape &root) {
  struct TItem {
    const TShape *Shape;
    int Depth;
  };
  std::vector<TItem> order{{&root, 0}};
  for (size_t k = 0; k < order.size(); ++k)
    for (const TShape &child : order[k].Shape->Children)
      order.push_back({&child, order[k].Depth + 1});
  std::map<const TShape *, int32_t> numbers;
  for (size_t k = 0; k < order.size(); ++k)
    numbers[order[k].Shape] = static_cast<int32_t>(k) + 1;
  for (size_t k = 0; k < order.size(); ++k) {
    const TShape &shape = *order[k].Shape;
    const bool sameLeft = k > 0 && order[k - 1].Depth == order[k].Depth;
    const bool sameRight = k + 1 < order.size() && order[k + 1].Depth == order[k].Depth;
    const int32_t prev = sameLeft ? static_cast<int32_t>(k) : 0;
    const int32_t next = sameRight ? static_cast<int32_t>(k) + 2 : 0;
    std::vector<TTestEntry> entries;
    if (shape.Children.empty()) {
      for (uint32_t id : shape.Keys)
        entries.push_back({ModelKey(id, tree.KeyLength), DataOf(id)});
      tree.PutPage(static_cast<int32_t>(k) + 1, false, prev, next, 0, entries);
    } else {
      for (size_t c = 1; c < shape.Children.size(); ++c)
        entries.push_back({ModelKey(SmallestKey(shape.Children[c]), tree.KeyLength),
                           numbers[&shape.Children[c]]});
      tree.PutPage(static_cast<int32_t>(k) + 1, true, prev, next, numbers[&shape.Children[0]],
                   entries);
    }
  }
  tree.Open(1);
}

// A node as the tree sees it now: the cached page when the node is cached,
// else the stored one. Reading it changes nothing.
struct TNodeHeader {
  int32_t EntryCount, IsDeleted, PrevNode, NextNode, FirstChild;
};
struct TNodeView {
  TNodeHeader Header;
  std::vector<uint32_t> Keys;  // key numbers of the entries
  std::vector<int32_t> Values; // their values (child numbers in a branch)
};

TNodeView View(TMemBtIdx &tree, int32_t nodeNo) {
  std::vector<uint8_t> page;
  if (const TBtIdxNode *node = tree.NodesMgr->FindNode(nodeNo))
    page.assign(node->PageBytes(), node->PageBytes() + tree.PageSize());
  else
    page = tree.StoredPage(nodeNo);
  TNodeView view{};
  if (page.empty())
    return view;
  TBtIdxPage header;
  std::memcpy(&header, page.data(), sizeof header);
  view.Header = {header.EntryCount, header.IsDeleted, header.PrevNode, header.NextNode,
                 header.FirstChild};
  for (int i = 0; i < view.Header.EntryCount; ++i) {
    const uint8_t *entry = page.data() + kBtIdxPageHeaderSize + i * tree.EntrySize;
    uint32_t id = 0;
    int32_t value = 0;
    EXPECT_TRUE(ModelKeyId(entry + 4, tree.KeyLength, id))
        << "node " << nodeNo << " entry " << i + 1;
    std::memcpy(&value, entry, 4);
    view.Keys.push_back(id);
    view.Values.push_back(value);
  }
  return view;
}

std::vector<uint32_t> KeysOf(TMemBtIdx &tree, int32_t nodeNo) { return View(tree, nodeNo).Keys; }

// The children of a branch: FirstChild, then the value of each entry.
std::vector<int32_t> ChildrenOf(TMemBtIdx &tree, int32_t nodeNo) {
  const TNodeView view = View(tree, nodeNo);
  std::vector<int32_t> children{view.Header.FirstChild};
  children.insert(children.end(), view.Values.begin(), view.Values.end());
  return children;
}

// The cursor as (leaf number, index, key number); (0, 0, 0) when past the end.
struct TCursor {
  int32_t NodeNo;
  int32_t Index;
  uint32_t Key;
  bool operator==(const TCursor &other) const {
    return NodeNo == other.NodeNo && Index == other.Index && Key == other.Key;
  }
};

std::ostream &operator<<(std::ostream &out, const TCursor &cursor) {
  return out << "(node " << cursor.NodeNo << ", entry " << cursor.Index << ", key " << cursor.Key
             << ")";
}

TCursor CursorOf(TMemBtIdx &tree) {
  if (tree.Cursor.Current == nullptr)
    return {0, 0, 0};
  uint32_t id = 0;
  if (tree.OnEntry())
    ModelKeyId(tree.Cursor.Current->KeyPtr(tree.Cursor.CurIndex), tree.KeyLength, id);
  return {tree.Cursor.Current->NodeNo, tree.Cursor.CurIndex, id};
}

std::vector<TTreeEntry> Entries(TMemBtIdx &tree) { return TreeEntries(tree); }

class SmallTree : public ::testing::Test {
protected:
  explicit SmallTree(bool unique = true) : tree(kSmallKey, unique) {}

  std::string Key(uint32_t id) const { return ModelKey(id, tree.KeyLength); }
  void Insert(uint32_t id) { tree.Insert(Key(id), DataOf(id)); }
  // Puts the cursor on key Id, then deletes it.
  void Delete(uint32_t id) {
    int32_t data = 0;
    ASSERT_TRUE(tree.Find(Key(id).data(), data)) << "key " << id;
    tree.DeleteCurrent();
  }
  void ExpectShape() { EXPECT_EQ(CheckTreeShape(tree), ""); }

  TMemBtIdx tree;
};

// --- insertion --------------------------------------------------------------

// A full leaf next to one with room, under the root: pages 2 and 3.
struct TPassCase {
  const char *Name;
  TShape Tree;
  uint32_t Key;
  std::vector<uint32_t> Left, Right; // the two leaves afterwards
  TCursor Cursor;
};

void PrintTo(const TPassCase &c, std::ostream *out) { *out << c.Name; }

class InsertPassTest : public SmallTree, public ::testing::WithParamInterface<TPassCase> {};

// A full first leaf passes its top entries right, so the two hold 3 and 4
// (⌊7 / 2⌋ on the left). A full last leaf passes its lowest entries left,
// which then holds ⌈7 / 2⌉ = 4. Either way no page is created and the right
// leaf's separator becomes its new first key.
const TShape kFullLeft = Branch({Leaf({10, 20, 30, 40}), Leaf({50, 60})});
const TShape kFullRight = Branch({Leaf({10, 20}), Leaf({50, 60, 70, 80})});
const TPassCase kPassCases[] = {
    {"RightCursorStays", kFullLeft, 15, {10, 15, 20}, {30, 40, 50, 60}, {2, 2, 15}},
    {"RightCursorGoesAlong", kFullLeft, 35, {10, 20, 30}, {35, 40, 50, 60}, {3, 1, 35}},
    {"RightLastKey", kFullLeft, 45, {10, 20, 30}, {40, 45, 50, 60}, {3, 2, 45}},
    {"LeftCursorGoesAlong", kFullRight, 55, {10, 20, 50, 55}, {60, 70, 80}, {2, 4, 55}},
    {"LeftCursorStays", kFullRight, 65, {10, 20, 50, 60}, {65, 70, 80}, {3, 1, 65}},
    {"LeftLastKey", kFullRight, 85, {10, 20, 50, 60}, {70, 80, 85}, {3, 3, 85}},
};

TEST_P(InsertPassTest, MovesEntriesToTheSiblingAndRefreshesTheSeparator) {
  const TPassCase &c = GetParam();
  Build(tree, c.Tree);
  const int32_t pages = tree.PageCount;
  Insert(c.Key);
  EXPECT_EQ(KeysOf(tree, 2), c.Left);
  EXPECT_EQ(KeysOf(tree, 3), c.Right);
  EXPECT_EQ(KeysOf(tree, 1), std::vector<uint32_t>{c.Right.front()});
  EXPECT_EQ(CursorOf(tree), c.Cursor);
  EXPECT_EQ(tree.PageCount, pages);
  EXPECT_EQ(tree.KeyCount, 7);
  ExpectShape();
}
INSTANTIATE_TEST_SUITE_P(Leaves, InsertPassTest, ::testing::ValuesIn(kPassCases),
                         [](const ::testing::TestParamInfo<TPassCase> &info) {
                           return std::string(info.param.Name);
                         });

// Both leaves full: the first key of all goes into the leftmost leaf, which
// splits; its right neighbour learns its new PrevNode whether it was cached
// as the cursor's leaf or had to be loaded and placed by its parent search.
class InsertSplitLeafTest : public SmallTree, public ::testing::WithParamInterface<bool> {};

TEST_P(InsertSplitLeafTest, SplitsAndLinksTheNewLeafBetweenItsNeighbours) {
  Build(tree, Branch({Leaf({10, 20, 30, 40}), Leaf({50, 60, 70, 80})}));
  const bool cursorOnNeighbour = GetParam();
  if (cursorOnNeighbour) {
    int32_t data = 0;
    ASSERT_TRUE(tree.Find(Key(60).data(), data));
  }
  const int32_t created = tree.PageCount;
  Insert(5);
  EXPECT_EQ(tree.PageCount, created + 1);
  EXPECT_EQ(KeysOf(tree, 2), (std::vector<uint32_t>{5, 10, 20}));
  EXPECT_EQ(KeysOf(tree, created), (std::vector<uint32_t>{30, 40}));
  EXPECT_EQ(KeysOf(tree, 1), (std::vector<uint32_t>{30, 50}));
  EXPECT_EQ(ChildrenOf(tree, 1), (std::vector<int32_t>{2, created, 3}));
  EXPECT_EQ(View(tree, 2).Header.NextNode, created);
  EXPECT_EQ(View(tree, created).Header.PrevNode, 2);
  EXPECT_EQ(View(tree, created).Header.NextNode, 3);
  EXPECT_EQ(View(tree, 3).Header.PrevNode, created);
  EXPECT_EQ(CursorOf(tree), (TCursor{2, 1, 5}));
  ExpectShape();
}
INSTANTIATE_TEST_SUITE_P(Neighbour, InsertSplitLeafTest, ::testing::Bool());

// Filling the root leaf and inserting once more splits the root: it keeps
// its number and becomes a branch over the old contents' left half (the
// second new page) and right half (the first), ⌈Order / 2⌉ entries on the
// left. A key inserted at the bottom leaves the cursor in the left half,
// which is no longer the root.
struct TRootSplitCase {
  int32_t KeyLength;
  bool AtBottom;
};

void PrintTo(const TRootSplitCase &c, std::ostream *out) {
  *out << c.KeyLength << "-byte keys, " << (c.AtBottom ? "new first key" : "new last key");
}

class InsertSplitRootTest : public ::testing::TestWithParam<TRootSplitCase> {};

TEST_P(InsertSplitRootTest, KeepsTheRootNumberAndGrowsOneLevel) {
  TMemBtIdx tree(GetParam().KeyLength, true);
  tree.Create();
  const int32_t root = tree.Root->NodeNo;
  const uint32_t first = GetParam().AtBottom ? 1 : 0;
  for (int32_t i = 0; i < tree.Order - 1; ++i)
    tree.Insert(ModelKey(first + i, tree.KeyLength), i);
  ASSERT_FALSE(tree.Root->IsBranch());
  const uint32_t last = GetParam().AtBottom ? 0 : tree.Order - 1;
  tree.Insert(ModelKey(last, tree.KeyLength), 999);

  const int32_t right = root + 1, left = root + 2;
  EXPECT_EQ(tree.Root->NodeNo, root);
  EXPECT_TRUE(tree.Root->IsBranch());
  EXPECT_EQ(tree.PageCount, root + 3);
  const int32_t leftCount = (tree.Order + 1) / 2;
  EXPECT_EQ(tree.Root->EntryCount(), 1);
  EXPECT_EQ(tree.Root->GetFirstChild(), left);
  EXPECT_EQ(tree.Root->GetValue(1), right);
  EXPECT_EQ(KeysOf(tree, root), std::vector<uint32_t>{static_cast<uint32_t>(leftCount)});
  EXPECT_EQ(View(tree, left).Header.EntryCount, leftCount);
  EXPECT_EQ(View(tree, right).Header.EntryCount, tree.Order - leftCount);
  EXPECT_EQ(View(tree, left).Header.NextNode, right);
  EXPECT_EQ(View(tree, right).Header.PrevNode, left);
  EXPECT_EQ(View(tree, left).Header.PrevNode, 0);
  EXPECT_EQ(View(tree, right).Header.NextNode, 0);
  const TCursor expected =
      GetParam().AtBottom ? TCursor{left, 1, 0} : TCursor{right, tree.Order - leftCount, last};
  EXPECT_EQ(CursorOf(tree), expected);
  EXPECT_EQ(CheckTreeShape(tree), "");
}
// 8-byte keys: Order 41, so 21 entries stay left and 20 go right.
INSTANTIATE_TEST_SUITE_P(Geometries, InsertSplitRootTest,
                         ::testing::Values(TRootSplitCase{8, false}, TRootSplitCase{8, true},
                                           TRootSplitCase{kSmallKey, false},
                                           TRootSplitCase{kSmallKey, true}));

// A leaf split sends a separator into a full branch whose right sibling has
// room: the branch entries rotate right through the root's separator.
TEST_F(SmallTree, FullBranchPassesEntriesToItsRightSibling) {
  // Pages: root 1, branches 2 and 3, leaves 4..8 under 2 and 9..11 under 3.
  Build(tree,
        Branch({Branch({Leaf({10, 11, 12, 13}), Leaf({20, 21, 22, 23}), Leaf({30, 31, 32, 33}),
                        Leaf({40, 41, 42, 43}), Leaf({50, 51, 52, 53})}),
                Branch({Leaf({60, 61}), Leaf({70, 71}), Leaf({80, 81})})}));
  const int32_t created = tree.PageCount;
  Insert(34);
  EXPECT_EQ(tree.PageCount, created + 1);
  EXPECT_EQ(KeysOf(tree, 6), (std::vector<uint32_t>{30, 31, 32}));
  EXPECT_EQ(KeysOf(tree, created), (std::vector<uint32_t>{33, 34}));
  EXPECT_EQ(KeysOf(tree, 2), (std::vector<uint32_t>{20, 30, 33}));
  EXPECT_EQ(ChildrenOf(tree, 2), (std::vector<int32_t>{4, 5, 6, created}));
  EXPECT_EQ(KeysOf(tree, 3), (std::vector<uint32_t>{50, 60, 70, 80}));
  EXPECT_EQ(ChildrenOf(tree, 3), (std::vector<int32_t>{7, 8, 9, 10, 11}));
  EXPECT_EQ(KeysOf(tree, 1), std::vector<uint32_t>{40});
  EXPECT_EQ(CursorOf(tree), (TCursor{created, 2, 34}));
  ExpectShape();
}

// The same with a full last branch whose left sibling has room.
TEST_F(SmallTree, FullBranchPassesEntriesToItsLeftSibling) {
  // Pages: root 1, branches 2 and 3, leaves 4..6 under 2 and 7..11 under 3.
  Build(tree,
        Branch({Branch({Leaf({10, 11}), Leaf({20, 21}), Leaf({30, 31})}),
                Branch({Leaf({40, 41, 42, 43}), Leaf({50, 51, 52, 53}), Leaf({60, 61, 62, 63}),
                        Leaf({70, 71, 72, 73}), Leaf({80, 81, 82, 83})})}));
  const int32_t created = tree.PageCount;
  Insert(64);
  EXPECT_EQ(KeysOf(tree, 9), (std::vector<uint32_t>{60, 61, 62}));
  EXPECT_EQ(KeysOf(tree, created), (std::vector<uint32_t>{63, 64}));
  EXPECT_EQ(KeysOf(tree, 2), (std::vector<uint32_t>{20, 30, 40, 50}));
  EXPECT_EQ(ChildrenOf(tree, 2), (std::vector<int32_t>{4, 5, 6, 7, 8}));
  EXPECT_EQ(KeysOf(tree, 3), (std::vector<uint32_t>{63, 70, 80}));
  EXPECT_EQ(ChildrenOf(tree, 3), (std::vector<int32_t>{9, created, 10, 11}));
  EXPECT_EQ(KeysOf(tree, 1), std::vector<uint32_t>{60});
  EXPECT_EQ(CursorOf(tree), (TCursor{created, 2, 64}));
  ExpectShape();
}

// Siblings full at both levels: the leaf splits, then its branch, whose
// middle entry goes up into the root.
TEST_F(SmallTree, FullBranchWithFullSiblingsSplits) {
  std::vector<TShape> left, right;
  for (uint32_t base : {10u, 20u, 30u, 40u, 50u})
    left.push_back(Leaf({base, base + 1, base + 2, base + 3}));
  for (uint32_t base : {60u, 70u, 80u, 90u, 100u})
    right.push_back(Leaf({base, base + 1, base + 2, base + 3}));
  // Pages: root 1, branches 2 and 3, leaves 4..8 and 9..13.
  Build(tree, Branch({Branch(left), Branch(right)}));
  const int32_t leaf = tree.PageCount, branch = leaf + 1;
  Insert(34);
  EXPECT_EQ(tree.PageCount, branch + 1);
  EXPECT_EQ(KeysOf(tree, 2), (std::vector<uint32_t>{20, 30}));
  EXPECT_EQ(ChildrenOf(tree, 2), (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(KeysOf(tree, branch), (std::vector<uint32_t>{40, 50}));
  EXPECT_EQ(ChildrenOf(tree, branch), (std::vector<int32_t>{leaf, 7, 8}));
  EXPECT_EQ(KeysOf(tree, 1), (std::vector<uint32_t>{33, 60}));
  EXPECT_EQ(ChildrenOf(tree, 1), (std::vector<int32_t>{2, branch, 3}));
  EXPECT_EQ(View(tree, 2).Header.NextNode, branch);
  EXPECT_EQ(View(tree, branch).Header.NextNode, 3);
  EXPECT_EQ(View(tree, 3).Header.PrevNode, branch);
  EXPECT_EQ(CursorOf(tree), (TCursor{leaf, 2, 34}));
  ExpectShape();
}

// A full branch root over full branches over full leaves: one insertion
// splits at every level and the tree grows to four levels under the same
// root number.
TEST_F(SmallTree, SplitsUpToABranchRoot) {
  std::vector<TShape> branches;
  for (uint32_t b = 0; b < 5; ++b) {
    std::vector<TShape> leaves;
    for (uint32_t l = 0; l < 5; ++l) {
      const uint32_t base = 100 * b + 10 * l + 10;
      leaves.push_back(Leaf({base, base + 1, base + 2, base + 3}));
    }
    branches.push_back(Branch(leaves));
  }
  Build(tree, Branch(branches));
  const int32_t pages = tree.PageCount;
  Insert(234);
  EXPECT_EQ(tree.Root->NodeNo, 1);
  EXPECT_EQ(tree.Root->EntryCount(), 1);
  EXPECT_EQ(TreeDepth(tree), 4);
  EXPECT_EQ(tree.PageCount, pages + 4); // leaf, branch, then the root's two halves
  EXPECT_EQ(CursorOf(tree).Key, 234u);
  EXPECT_EQ(tree.KeyCount, 101);
  ExpectShape();
}

TEST_F(SmallTree, DuplicateKeyChangesNothing) {
  Build(tree, Branch({Leaf({10, 20, 30, 40}), Leaf({50, 60, 70, 80})}));
  int32_t data = 0;
  ASSERT_TRUE(tree.Find(Key(70).data(), data));
  const std::vector<TTreeEntry> before = Entries(tree);
  const TCursor cursor = CursorOf(tree);
  const int32_t pages = tree.PageCount;
  try {
    tree.Insert(Key(30), 1);
    FAIL() << "a duplicate key was taken";
  } catch (const EBtIdxError &error) {
    EXPECT_EQ(error.Message(), kBtIdxDuplicateKeyText);
  }
  EXPECT_EQ(tree.KeyCount, 8);
  EXPECT_EQ(tree.PageCount, pages);
  EXPECT_EQ(CursorOf(tree), cursor);
  const std::vector<TTreeEntry> after = Entries(tree);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i)
    EXPECT_TRUE(after[i].Key == before[i].Key && after[i].Value == before[i].Value) << i;
  ExpectShape();
}

// Read-only mode refuses both changes, also where they would split or merge,
// and the index is as before.
TEST_F(SmallTree, ReadOnlyModeRefusesInsertAndDelete) {
  Build(tree, Branch({Leaf({10, 20, 30, 40}), Leaf({50, 60})}));
  tree.ReadOnlyMode = true;
  const std::vector<TTreeEntry> before = Entries(tree);
  const int32_t pages = tree.PageCount;
  for (uint32_t id : {5u, 55u}) {
    try {
      Insert(id);
      FAIL() << "Insert in read-only mode";
    } catch (const EBtIdxError &error) {
      EXPECT_EQ(error.Message(), kBtIdxReadOnlyText);
    }
  }
  int32_t data = 0;
  ASSERT_TRUE(tree.Find(Key(50).data(), data));
  const TCursor cursor = CursorOf(tree);
  try {
    tree.DeleteCurrent();
    FAIL() << "DeleteCurrent in read-only mode";
  } catch (const EBtIdxError &error) {
    EXPECT_EQ(error.Message(), kBtIdxReadOnlyText);
  }
  EXPECT_EQ(CursorOf(tree), cursor);
  EXPECT_EQ(tree.KeyCount, 6);
  EXPECT_EQ(tree.PageCount, pages);
  EXPECT_EQ(Entries(tree).size(), before.size());
  ExpectShape();
}

TEST(InsertKeyText, LongKeysAreCutAndShortOnesPaddedWithZeros) {
  TMemBtIdx tree(8, true);
  tree.Create();
  tree.Insert("ABCDEFGHIJKL", 1);
  tree.Insert("", 2);
  tree.Insert("AB", 3);
  const std::vector<TTreeEntry> entries = TreeEntries(tree);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Key, std::string(8, '\0'));
  EXPECT_EQ(entries[0].Value, 2);
  EXPECT_EQ(entries[1].Key, std::string("AB\0\0\0\0\0\0", 8));
  EXPECT_EQ(entries[2].Key, "ABCDEFGH");
}

// Equal keys keep the order they were inserted in, also when their run
// spans several leaves and separators.
TEST(InsertEqualKeys, StayInInsertionOrderAcrossLeaves) {
  TMemBtIdx tree(kSmallKey, false);
  tree.Create();
  int32_t value = 0;
  for (uint32_t round = 0; round < 12; ++round)
    for (uint32_t id : {40u, 10u, 20u, 20u, 30u})
      tree.Insert(ModelKey(id, kSmallKey), ++value);
  ASSERT_EQ(CheckTreeShape(tree), "");
  ASSERT_GE(TreeDepth(tree), 3);
  std::map<uint32_t, int32_t> lastValue;
  int32_t count = 0;
  for (const TTreeEntry &entry : TreeEntries(tree)) {
    uint32_t id = 0;
    ASSERT_TRUE(ModelKeyId(entry.Key.data(), kSmallKey, id));
    EXPECT_GT(entry.Value, lastValue[id]) << "key " << id;
    lastValue[id] = entry.Value;
    ++count;
  }
  EXPECT_EQ(count, 60);
}

// --- deletion ---------------------------------------------------------------

struct TDeleteCase {
  const char *Name;
  TShape Tree;
  uint32_t Key;
  std::map<int32_t, std::vector<uint32_t>> Nodes; // node number -> keys afterwards
  TCursor Cursor;                                 // (0, 0, 0): past the end
  int32_t PageDelta;                              // change of PageCount
  int32_t Discarded;                              // a page that left the tree, or 0
};

void PrintTo(const TDeleteCase &c, std::ostream *out) { *out << c.Name; }

class DeleteTest : public SmallTree, public ::testing::WithParamInterface<TDeleteCase> {};

TEST_P(DeleteTest, MendsTheTreeAndKeepsTheCursorOnTheFollowingEntry) {
  const TDeleteCase &c = GetParam();
  Build(tree, c.Tree);
  const int32_t pages = tree.PageCount;
  const int32_t keys = tree.KeyCount;
  Delete(c.Key);
  for (const auto &node : c.Nodes)
    EXPECT_EQ(KeysOf(tree, node.first), node.second) << "node " << node.first;
  EXPECT_EQ(CursorOf(tree), c.Cursor);
  EXPECT_EQ(tree.Cursor.Eof, c.Cursor.NodeNo == 0 ? 1 : 0);
  EXPECT_EQ(tree.PageCount, pages + c.PageDelta);
  EXPECT_EQ(tree.KeyCount, keys - 1);
  if (c.Discarded != 0 && c.Discarded < tree.PageCount) {
    EXPECT_EQ(tree.NodesMgr->FindNode(c.Discarded), nullptr);
    EXPECT_EQ(View(tree, c.Discarded).Header.IsDeleted, 1);
  }
  EXPECT_EQ(tree.Root->NodeNo, 1);
  ExpectShape();
}

// Three leaves under the root: pages 2, 3, 4.
TShape ThreeLeaves(std::vector<uint32_t> a, std::vector<uint32_t> b, std::vector<uint32_t> c) {
  return Branch({Leaf(std::move(a)), Leaf(std::move(b)), Leaf(std::move(c))});
}

// Two branch levels: each branch over leaves of two keys, base, base + 1,
// with bases 10, 20, ... left to right. Pages: root 1, the branches 2.., then
// the leaves in order.
TShape TwoLevels(std::vector<int> leavesPerBranch) {
  std::vector<TShape> branches;
  uint32_t base = 10;
  for (int count : leavesPerBranch) {
    std::vector<TShape> leaves;
    for (int i = 0; i < count; ++i, base += 10)
      leaves.push_back(Leaf({base, base + 1}));
    branches.push_back(Branch(leaves));
  }
  return Branch(branches);
}

const TDeleteCase kDeleteCases[] = {
    {"NoUnderflowRefreshesTheSeparator",
     ThreeLeaves({10, 20}, {30, 40, 50}, {60, 70}),
     30,
     {{1, {40, 60}}, {3, {40, 50}}},
     {3, 1, 40},
     0,
     0},
    {"FirstOfLeftmostLeafTouchesNoSeparator",
     ThreeLeaves({10, 20, 25}, {30, 40}, {60, 70}),
     10,
     {{1, {30, 60}}, {2, {20, 25}}},
     {2, 1, 20},
     0,
     0},
    {"LeafBorrowsFromRight",
     ThreeLeaves({10, 20}, {30, 40, 50, 60}, {70, 80}),
     10,
     {{1, {40, 70}}, {2, {20, 30}}, {3, {40, 50, 60}}},
     {2, 1, 20},
     0,
     0},
    // The cursor has moved on to the right sibling's first entry, which the
    // borrow hands to the underfull leaf; the cursor goes with it.
    {"LeafBorrowsFromRightTakingTheCursor",
     ThreeLeaves({10, 20}, {30, 40, 50, 60}, {70, 80}),
     20,
     {{1, {40, 70}}, {2, {10, 30}}, {3, {40, 50, 60}}},
     {2, 2, 30},
     0,
     0},
    {"LeafBorrowsFromLeft",
     ThreeLeaves({10, 20, 30, 40}, {50, 60}, {70, 80}),
     50,
     {{1, {30, 70}}, {2, {10, 20}}, {3, {30, 40, 60}}},
     {3, 3, 60},
     0,
     0},
    {"LeafBorrowsFromLeftWithTheCursorOnTheNextLeaf",
     ThreeLeaves({10, 20, 30, 40}, {50, 60}, {70, 80}),
     60,
     {{1, {30, 70}}, {2, {10, 20}}, {3, {30, 40, 50}}},
     {4, 1, 70},
     0,
     0},
    {"LeafMergesIntoLeft",
     ThreeLeaves({10, 20}, {30, 40}, {50, 60}),
     30,
     {{1, {50}}, {2, {10, 20, 40}}},
     {2, 3, 40},
     0,
     3},
    {"FirstLeafTakesInItsRightSibling",
     ThreeLeaves({10, 20}, {30, 40}, {50, 60}),
     20,
     {{1, {50}}, {2, {10, 30, 40}}},
     {2, 2, 30},
     0,
     3},
    // The merged-away leaf is the last page, so its number is given back;
    // the deleted entry was the last of the index.
    {"LastLeafMergesAndGivesItsPageBack",
     ThreeLeaves({10, 20}, {30, 40}, {50, 60}),
     60,
     {{1, {30}}, {3, {30, 40, 50}}},
     {0, 0, 0},
     -1,
     4},
    {"RootCollapsesToALeaf",
     Branch({Leaf({10, 20}), Leaf({30, 40})}),
     10,
     {{1, {20, 30, 40}}},
     {1, 1, 20},
     -2,
     0},
    // Branch level. Leaves of B1 (page 2) are merged and B1 borrows from B2.
    {"BranchBorrowsFromRight",
     TwoLevels({3, 5}),
     20,
     {{1, {50}}, {2, {30, 40}}, {3, {60, 70, 80}}, {4, {10, 11, 21}}},
     {4, 3, 21},
     0,
     5},
    {"BranchBorrowsFromLeft",
     TwoLevels({5, 3}),
     81,
     {{1, {40}}, {2, {20, 30}}, {3, {50, 60, 70}}, {10, {70, 71, 80}}},
     {0, 0, 0},
     -1,
     11},
    {"BranchMergesIntoLeft",
     TwoLevels({3, 3, 3}),
     50,
     {{1, {70}}, {2, {20, 30, 40, 60}}, {8, {40, 41, 51}}},
     {8, 3, 51},
     0,
     3},
    // Leaves merge, then both branches, then the root takes in the merged
    // branch: two levels remain under the same root number.
    {"RootCollapsesIntoABranch",
     TwoLevels({3, 3}),
     11,
     {{1, {30, 40, 50, 60}}, {4, {10, 20, 21}}},
     {4, 2, 20},
     0,
     2},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeleteTest, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<TDeleteCase> &info) {
                           return std::string(info.param.Name);
                         });

// The first entry of a leaf reached through FirstChild links is bounded by a
// separator higher up: that one is refreshed, the branch between untouched.
TEST_F(SmallTree, FirstEntryRefreshesTheSeparatorOfTheLowestAncestorReachedAside) {
  // Pages: root 1, branches 2 and 3, leaves 4..6 and 7..9.
  Build(tree, Branch({Branch({Leaf({10, 11}), Leaf({20, 21}), Leaf({30, 31})}),
                      Branch({Leaf({40, 41, 42}), Leaf({50, 51}), Leaf({60, 61})})}));
  Delete(40);
  EXPECT_EQ(KeysOf(tree, 1), std::vector<uint32_t>{41});
  EXPECT_EQ(KeysOf(tree, 3), (std::vector<uint32_t>{50, 60}));
  EXPECT_EQ(CursorOf(tree), (TCursor{7, 1, 41}));
  ExpectShape();
}

TEST_F(SmallTree, DeleteWithoutACurrentEntryDoesNothing) {
  Build(tree, ThreeLeaves({10, 20}, {30, 40}, {50, 60}));
  tree.DeleteCurrent(); // no cursor yet
  EXPECT_EQ(tree.KeyCount, 6);
  tree.Last();
  tree.Next(); // past the end
  tree.DeleteCurrent();
  EXPECT_EQ(tree.KeyCount, 6);
  EXPECT_EQ(tree.Cursor.Eof, 1);
  ExpectShape();

  TMemBtIdx empty(kSmallKey, true);
  empty.Create();
  EXPECT_EQ(empty.First(), 0);
  empty.DeleteCurrent();
  EXPECT_EQ(empty.KeyCount, 0);
  EXPECT_EQ(empty.Cursor.Bof, 1);
  EXPECT_EQ(empty.Cursor.Eof, 1);
  EXPECT_EQ(CheckTreeShape(empty), "");
}

// Deleting at the cursor again and again walks the whole index in key order
// through every borrow and merge, and ends with one empty root leaf.
TEST_F(SmallTree, DeletingFromTheFirstEntryOnEmptiesTheIndex) {
  std::vector<TShape> branches;
  for (uint32_t b = 0; b < 4; ++b) {
    std::vector<TShape> leaves;
    for (uint32_t l = 0; l < 3 + b % 2; ++l) {
      const uint32_t base = 100 * b + 10 * l + 10;
      leaves.push_back(b % 2 ? Leaf({base, base + 1}) : Leaf({base, base + 1, base + 2}));
    }
    branches.push_back(Branch(leaves));
  }
  Build(tree, Branch(branches));
  std::vector<TTreeEntry> expected = Entries(tree);
  tree.First();
  for (const TTreeEntry &entry : expected) {
    ASSERT_TRUE(tree.OnEntry());
    const TBtIdxCursor &cursor = tree.Cursor;
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(cursor.Current->KeyPtr(cursor.CurIndex)),
                          tree.KeyLength),
              entry.Key);
    tree.DeleteCurrent();
    ASSERT_EQ(CheckTreeShape(tree), "");
  }
  EXPECT_EQ(tree.Cursor.Eof, 1);
  EXPECT_EQ(tree.Cursor.Current, nullptr);
  EXPECT_EQ(tree.KeyCount, 0);
  EXPECT_FALSE(tree.Root->IsBranch());
  EXPECT_EQ(tree.PageCount, 2);
}

} // namespace
