// TBtIdxNode: a node page in memory, its entry access, the three bisection
// searches, entry moves, and its requests to the node cache (Free, Discard).
#include <cstring>
#include <utility>

#include "btree/BtIdxEngine.h"

namespace kestrin {

// The page is taken over as it comes, uninitialised or left from an earlier node; ReadPage or
// Create fills it before the node is filed in the cache.
TBtIdxNode::TBtIdxNode(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo, int32_t parentIndex,
                       TBtIdxPageBuffer page, std::size_t pageBytes) noexcept
    : Tree(tree), NodeNo(nodeNo), ParentNo(parentNo), ParentIndex(parentIndex),
      page_(std::move(page)), pageBytes_(pageBytes) {}

// Writes the page back if it has changed, then destroys this object, so no pointer to the node may
// be used after the call.
void TBtIdxNode::Free() { Tree.NodesMgr->Release(this); }

// Release destroys this object, so the tree and the number are copied first. The dirty mark makes
// Release write the deletion flag to the page. Only the last page shrinks the tree: with PageCount
// 10, discarding node 9 lets NewNode hand out 9 again, while discarding node 5 leaves PageCount at
// 10.
void TBtIdxNode::Discard() {
  TBtIdxEngine &tree = Tree;
  const int32_t nodeNo = NodeNo;
  page_->IsDeleted = 1;
  dirty_ = true;
  tree.NodesMgr->Release(this);
  if (nodeNo == tree.PageCount - 1)
    tree.PageCount -= 1;
}

// Only the buffers change hands; number and parent hints stay with each object. That is how a root
// split moves the root's contents away while the root keeps its number. Cached children of a moved
// branch still name the old parent until FixChildLinks runs.
void TBtIdxNode::ExchangePages(TBtIdxNode &other) {
  std::swap(page_, other.page_);
  std::swap(pageBytes_, other.pageBytes_);
  dirty_ = true;
  other.dirty_ = true;
}

void TBtIdxNode::SetEntryCount(int32_t count) {
  page_->EntryCount = static_cast<uint16_t>(count);
  dirty_ = true;
}

void TBtIdxNode::SetIsBranch(bool isBranch) {
  page_->IsBranch = isBranch ? 1 : 0;
  dirty_ = true;
}

void TBtIdxNode::SetPrevNode(int32_t nodeNo) {
  page_->PrevNode = nodeNo;
  dirty_ = true;
}

void TBtIdxNode::SetNextNode(int32_t nodeNo) {
  page_->NextNode = nodeNo;
  dirty_ = true;
}

void TBtIdxNode::SetFirstChild(int32_t nodeNo) {
  page_->FirstChild = nodeNo;
  dirty_ = true;
}

// Entries count from 1 and no range is checked. With EntrySize 12, entry 3 starts 24 bytes behind
// the page header.
uint8_t *TBtIdxNode::EntryPtr(int32_t i) const {
  return PageBytes() + kBtIdxPageHeaderSize + (i - 1) * Tree.EntrySize;
}

void TBtIdxNode::SetKey(int32_t i, const void *key) {
  std::memcpy(KeyPtr(i), key, Tree.KeyLength);
  dirty_ = true;
}

// Index 0 stands for the first child, kept in the page header, so a branch with n entries has
// children 0 to n.
int32_t TBtIdxNode::GetValue(int32_t i) const {
  if (i == 0)
    return page_->FirstChild;
  int32_t value;
  std::memcpy(&value, EntryPtr(i), sizeof value);
  return value;
}

void TBtIdxNode::SetValue(int32_t i, int32_t value) {
  if (i == 0)
    page_->FirstChild = value;
  else
    std::memcpy(EntryPtr(i), &value, sizeof value);
  dirty_ = true;
}

// A node holds at most Order - 1 entries: with Order 5 there is room at 3 entries and none at 4.
bool TBtIdxNode::HasRoom() const { return EntryCount() < Tree.Order - 1; }

bool TBtIdxNode::CanLend() const { return EntryCount() > Tree.MinEntries; }

int32_t TBtIdxNode::FindPos(const void *key, bool &found) const {
  return FindPos(TBtIdxProbe(Tree, key), found);
}

int32_t TBtIdxNode::FindFirstPos(const void *key, bool &found, int32_t *runLength) const {
  return FindFirstPos(TBtIdxProbe(Tree, key), found, runLength);
}

int32_t TBtIdxNode::FindLastPos(const void *key, bool &found) const {
  return FindLastPos(TBtIdxProbe(Tree, key), found);
}

// Returns the lowest position whose entry is not below the key, or count + 1 when all are below;
// an empty node gives 1. Without lowestEqual, the first equal entry met ends the search, whichever
// of several it is.
int32_t TBtIdxNode::LowerBound(const TBtIdxProbe &key, bool lowestEqual, bool &found) const {
  int32_t lo = 1, hi = EntryCount();
  found = false;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int32_t c = key.CompareEntry(KeyPtr(mid));
    if (c < 0) {
      lo = mid + 1;
      continue;
    }
    hi = mid - 1;
    if (c != 0)
      continue;
    if (!lowestEqual) {
      found = true; // the search ends here, at Mid
      lo = mid;
    } else if (mid == lo) {
      found = true;
    } else {
      // Mid stays in the range because it may itself be the lowest equal entry. For keys 3 5 5 5 8
      // and key 5, the range goes 1..5, 1..3, 1..2, 2..2 and ends with position 2 found.
      hi = mid; // an equal entry: the lowest one lies in lo .. mid
    }
  }
  return lo;
}

int32_t TBtIdxNode::FindPos(const TBtIdxProbe &key, bool &found) const {
  return LowerBound(key, false, found);
}

int32_t TBtIdxNode::FindFirstPos(const TBtIdxProbe &key, bool &found, int32_t *runLength) const {
  const int32_t lo = LowerBound(key, true, found);
  if (runLength != nullptr) {
    int32_t run = 0;
    if (found) {
      run = 1;
      while (lo + run <= EntryCount() && key.CompareEntry(KeyPtr(lo + run)) == 0)
        ++run;
    }
    *runLength = run;
  }
  return lo;
}

// Gives the last equal entry, or the insertion position when none is equal. Mid is rounded up
// because an equal entry sets lo to mid: rounded down, a range 3..4 with entry 3 equal would never
// shrink. For keys 3 5 5 8 and key 5, mid is 3, 4, 3 and the result is 3.
int32_t TBtIdxNode::FindLastPos(const TBtIdxProbe &key, bool &found) const {
  int32_t lo = 1, hi = EntryCount();
  found = false;
  while (hi >= lo) {
    const int32_t mid = (lo + hi + 1) / 2;
    const int32_t c = key.CompareEntry(KeyPtr(mid));
    if (c > 0) {
      hi = mid - 1;
    } else if (c < 0) {
      lo = mid + 1;
    } else {
      lo = mid;
      found = true;
      if (mid == hi)
        hi -= 1;
    }
  }
  return lo;
}

// The node must have room, and i lies in 1 .. count + 1. The key must not point into the entries
// from i on, because they are shifted before it is copied.
void TBtIdxNode::InsertEntry(int32_t i, const void *key, int32_t value) {
  const int32_t count = EntryCount();
  if (i <= count)
    std::memmove(EntryPtr(i + 1), EntryPtr(i), std::size_t(count - i + 1) * Tree.EntrySize);
  std::memcpy(KeyPtr(i), key, Tree.KeyLength);
  std::memcpy(EntryPtr(i), &value, sizeof value);
  page_->EntryCount = static_cast<uint16_t>(count + 1);
  dirty_ = true;
}

void TBtIdxNode::DeleteEntry(int32_t i) {
  const int32_t count = EntryCount();
  if (i < count)
    std::memmove(EntryPtr(i), EntryPtr(i + 1), std::size_t(count - i) * Tree.EntrySize);
  page_->EntryCount = static_cast<uint16_t>(count - 1);
  dirty_ = true;
}

// Leaves the entry count to the caller. Source and target may be the same node with overlapping
// ranges, and a count below 1 does nothing, which TOverfullRun relies on for empty pieces.
void TBtIdxNode::CopyEntries(const TBtIdxNode &src, int32_t srcIndex, int32_t dstIndex,
                             int32_t count) {
  if (count < 1)
    return;
  std::memmove(EntryPtr(dstIndex), src.EntryPtr(srcIndex), std::size_t(count) * Tree.EntrySize);
  dirty_ = true;
}

// Child numbers follow no order, so the entries are scanned one by one. A miss is -1, since 0 is
// the first child's index.
int32_t TBtIdxNode::IndexOfChild(int32_t childNo) const {
  if (childNo == page_->FirstChild)
    return 0;
  const int32_t count = EntryCount();
  for (int32_t i = 1; i <= count; ++i)
    if (GetValue(i) == childNo)
      return i;
  return -1;
}

bool BtIdxShapeChecks = false;

// Filled asks for the minimum entry count too, as after a split or redistribution; the root is
// exempt. A page just read is checked without it.
void TBtIdxEngine::CheckNodeShape(const TBtIdxNode &node, bool filled) const {
  if (node.IsDeleted())
    return;
  const int32_t count = node.EntryCount();
  Assert(count <= Order - 1, "BTreeIDX", __LINE__, "node overfull");
  Assert(!filled || &node == Root || count >= MinEntries, "BTreeIDX", __LINE__, "node underfull");
  Assert(!node.IsBranch() || node.GetFirstChild() > 0, "BTreeIDX", __LINE__,
         "branch without first child");
  for (int32_t i = 2; i <= count; ++i) {
    const int32_t c = CompareKeys(node.KeyPtr(i - 1), node.KeyPtr(i));
    Assert(Unique ? c < 0 : c <= 0, "BTreeIDX", __LINE__, "node keys out of order");
  }
}

} // namespace kestrin
