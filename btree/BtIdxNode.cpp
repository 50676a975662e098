// TBtIdxNode: a node page in memory, its entry access, the three bisection
// searches (over a branch's key numbers where it has them), entry moves, the
// child objects a branch holds, and its requests to the node cache (Free,
// Discard).
#include <algorithm>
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

TBtIdxNode::~TBtIdxNode() {
  if (heldBy_ != nullptr)
    heldBy_->children_[std::size_t(heldAt_)] = nullptr;
  for (TBtIdxNode *child : children_)
    if (child != nullptr)
      child->heldBy_ = nullptr;
}

void TBtIdxNode::MakeRoomToHold() {
  if (int32_t(children_.size()) <= Tree.Order)
    children_.resize(std::size_t(Tree.Order) + 1);
}

void TBtIdxNode::HoldChild(int32_t i, TBtIdxNode *child) noexcept {
  if (i >= int32_t(children_.size()))
    return;
  TBtIdxNode *&slot = children_[std::size_t(i)];
  if (slot == child)
    return;
  if (slot != nullptr)
    slot->heldBy_ = nullptr;
  if (child->heldBy_ != nullptr)
    child->heldBy_->children_[std::size_t(child->heldAt_)] = nullptr;
  slot = child;
  child->heldBy_ = this;
  child->heldAt_ = i;
}

// Writes the page back if it has changed, then destroys this object, so no pointer to the node may
// be used after the call.
void TBtIdxNode::Free() { Tree.NodesMgr->Release(this); }

void TBtIdxNode::Discard() {
  TBtIdxEngine &tree = Tree;
  const int32_t nodeNo = NodeNo;
  page_->IsDeleted = 1;
  KeysChanged();
  tree.NodesMgr->Release(this);
  if (nodeNo == tree.PageCount - 1)
    tree.PageCount -= 1;
}

void TBtIdxNode::ExchangePages(TBtIdxNode &other) {
  std::swap(page_, other.page_);
  std::swap(pageBytes_, other.pageBytes_);
  KeysChanged();
  other.KeysChanged();
  Tree.NodesMgr->NodeMayBeLeaf(this);
  other.Tree.NodesMgr->NodeMayBeLeaf(&other);
}

void TBtIdxNode::SetEntryCount(int32_t count) {
  const bool current = NumbersCurrent();
  page_->EntryCount = static_cast<uint16_t>(count);
  KeysChanged();
  if (current) { // no key changed: the entries past a smaller count stand no more
    numbers_.version = keysVersion_;
    numbers_.mirrored = std::min(numbers_.mirrored, count);
  }
}

void TBtIdxNode::SetIsBranch(bool isBranch) {
  page_->IsBranch = isBranch ? 1 : 0;
  KeysChanged();
  if (!isBranch)
    Tree.NodesMgr->NodeMayBeLeaf(this);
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
  const bool current = NumbersCurrent();
  std::memcpy(KeyPtr(i), key, Tree.KeyLength);
  KeysChanged();
  KeysChangedAt(i, 0, current);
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

bool TBtIdxNode::NumbersCurrent() const {
  return numbers_.taken && numbers_.version == keysVersion_ && numbers_.epoch == Tree.KeyEpoch;
}

const uint32_t *TBtIdxNode::KeyNumbers() const {
  const TBtIdxKeyDecodeFunc decode = Tree.KeyCompare.Decode;
  if (decode == nullptr)
    return nullptr;
  TKeyNumbers &numbers = numbers_;
  const int32_t count = EntryCount();
  const bool current = NumbersCurrent();
  if (!current || numbers.mirrored < count) {
    // A leaf is mostly loaded for one search and let go: its numbers would
    // cost more than they save. One searched again (the cursor's leaf, with
    // keys arriving in order) takes them.
    if (!current && !IsBranch() && ++numbers.searches < 2)
      return nullptr;
    if (!current) {
      numbers.values.resize(std::size_t(Tree.Order) + 1);
      numbers.mirrored = 0;
      numbers.complete = true;
    }
    for (int32_t i = numbers.mirrored + 1; i <= count && numbers.complete; ++i)
      numbers.complete = decode(Tree.KeyCompare.Context, KeyPtr(i), Tree.KeyLength,
                                numbers.values[std::size_t(i)]);
    numbers.mirrored = count;
    numbers.version = keysVersion_;
    numbers.epoch = Tree.KeyEpoch;
    numbers.taken = true;
  }
  return numbers.complete ? numbers.values.data() : nullptr;
}

void TBtIdxNode::TakeNumber(int32_t i) {
  TKeyNumbers &numbers = numbers_;
  if (i > numbers.mirrored + 1)
    return; // beyond the entries that stand for their keys
  numbers.mirrored = std::max(numbers.mirrored, i);
  uint32_t value;
  const bool has = Tree.KeyCompare.Decode(Tree.KeyCompare.Context, KeyPtr(i), Tree.KeyLength, value);
  numbers.values[std::size_t(i)] = value;
  numbers.complete = numbers.complete && has;
}

void TBtIdxNode::KeysChangedAt(int32_t i, int32_t shift, bool wereCurrent) {
  if (!wereCurrent)
    return;
  TKeyNumbers &numbers = numbers_;
  numbers.version = keysVersion_;
  uint32_t *values = numbers.values.data();
  // Entries moved only up to the count: numbers of written entries past it
  // (before the count grows over them) would no longer stand.
  if (shift != 0)
    numbers.mirrored = std::min(numbers.mirrored, EntryCount() - shift);
  if (shift > 0 && i <= numbers.mirrored + 1) {
    std::memmove(values + i + 1, values + i, std::size_t(numbers.mirrored - i + 1) * sizeof *values);
    numbers.mirrored += 1;
  } else if (shift < 0 && i <= numbers.mirrored) {
    std::memmove(values + i, values + i + 1, std::size_t(numbers.mirrored - i) * sizeof *values);
    numbers.mirrored -= 1;
  }
  if (shift >= 0)
    TakeNumber(i);
}

void TBtIdxNode::EntryWritten(int32_t i) {
  const bool current = NumbersCurrent();
  KeysChanged();
  KeysChangedAt(i, 0, current);
}

namespace {

// The order of entry I against a probe: through the probe, or, for a branch
// with key numbers and a probe that has one, of the two numbers (the
// decoder's contract makes that the comparison's own answer).
struct TProbeOrder {
  const TBtIdxNode &node;
  const TBtIdxProbe &key;
  int32_t operator()(int32_t i) const { return key.CompareEntry(node.KeyPtr(i)); }
};
struct TNumberOrder {
  const uint32_t *numbers;
  uint32_t value;
  int32_t operator()(int32_t i) const {
    const uint32_t number = numbers[i];
    return number < value ? -1 : number > value ? 1 : 0;
  }
};

} // namespace

template <class Compare>
int32_t TBtIdxNode::LowerBound(Compare compare, bool lowestEqual, bool &found) const {
  int32_t lo = 1, hi = EntryCount();
  found = false;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int32_t c = compare(mid);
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
      hi = mid; // an equal entry: the lowest one lies in lo .. mid
    }
  }
  return lo;
}

template <class Compare> int32_t TBtIdxNode::LastBound(Compare compare, bool &found) const {
  int32_t lo = 1, hi = EntryCount();
  found = false;
  while (hi >= lo) {
    const int32_t mid = (lo + hi + 1) / 2;
    const int32_t c = compare(mid);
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

template <class Compare> int32_t TBtIdxNode::RunFrom(Compare compare, int32_t pos) const {
  int32_t run = 1;
  while (pos + run <= EntryCount() && compare(pos + run) == 0)
    ++run;
  return run;
}

int32_t TBtIdxNode::FindPos(const TBtIdxProbe &key, bool &found) const {
  if (key.ByValue())
    if (const uint32_t *numbers = KeyNumbers())
      return LowerBound(TNumberOrder{numbers, key.Value()}, false, found);
  return LowerBound(TProbeOrder{*this, key}, false, found);
}

int32_t TBtIdxNode::FindFirstPos(const TBtIdxProbe &key, bool &found, int32_t *runLength) const {
  const uint32_t *numbers = key.ByValue() ? KeyNumbers() : nullptr;
  const TNumberOrder byNumber{numbers, key.Value()};
  const TProbeOrder byProbe{*this, key};
  const int32_t lo = numbers != nullptr ? LowerBound(byNumber, true, found)
                                        : LowerBound(byProbe, true, found);
  if (runLength != nullptr)
    *runLength = !found ? 0 : numbers != nullptr ? RunFrom(byNumber, lo) : RunFrom(byProbe, lo);
  return lo;
}

int32_t TBtIdxNode::FindLastPos(const TBtIdxProbe &key, bool &found) const {
  if (key.ByValue())
    if (const uint32_t *numbers = KeyNumbers())
      return LastBound(TNumberOrder{numbers, key.Value()}, found);
  return LastBound(TProbeOrder{*this, key}, found);
}

void TBtIdxNode::InsertEntry(int32_t i, const void *key, int32_t value) {
  const bool current = NumbersCurrent();
  const int32_t count = EntryCount();
  if (i <= count)
    std::memmove(EntryPtr(i + 1), EntryPtr(i), std::size_t(count - i + 1) * Tree.EntrySize);
  std::memcpy(KeyPtr(i), key, Tree.KeyLength);
  std::memcpy(EntryPtr(i), &value, sizeof value);
  page_->EntryCount = static_cast<uint16_t>(count + 1);
  KeysChanged();
  KeysChangedAt(i, 1, current);
}

void TBtIdxNode::DeleteEntry(int32_t i) {
  const bool current = NumbersCurrent();
  const int32_t count = EntryCount();
  if (i < count)
    std::memmove(EntryPtr(i), EntryPtr(i + 1), std::size_t(count - i) * Tree.EntrySize);
  page_->EntryCount = static_cast<uint16_t>(count - 1);
  KeysChanged();
  KeysChangedAt(i, -1, current);
}

void TBtIdxNode::CopyEntries(const TBtIdxNode &src, int32_t srcIndex, int32_t dstIndex,
                             int32_t count) {
  if (count < 1)
    return;
  const bool current = NumbersCurrent();
  // The source's numbers stand for the entries copied (read before the copy:
  // Src may be this node).
  const bool fromNumbers = src.NumbersCurrent() && srcIndex + count - 1 <= src.numbers_.mirrored;
  std::memmove(EntryPtr(dstIndex), src.EntryPtr(srcIndex), std::size_t(count) * Tree.EntrySize);
  KeysChanged();
  if (!current)
    return;
  TKeyNumbers &numbers = numbers_;
  numbers.version = keysVersion_;
  if (fromNumbers && dstIndex <= numbers.mirrored + 1) {
    std::memmove(numbers.values.data() + dstIndex, src.numbers_.values.data() + srcIndex,
                 std::size_t(count) * sizeof(uint32_t));
    numbers.mirrored = std::max(numbers.mirrored, dstIndex + count - 1);
    numbers.complete = numbers.complete && src.numbers_.complete;
  } else {
    numbers.mirrored = std::min(numbers.mirrored, dstIndex - 1);
  }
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
