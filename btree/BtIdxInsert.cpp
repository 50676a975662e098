// Insertion into the B+tree: Insert and the two descents that find a new
// key's leaf and position, and InsertIntoNode, which places the pending entry
// into a node, passing entries to a sibling or splitting the node (and, at
// the top, the root, which keeps its node number) when the node is full.
#include "btree/BtIdxEngine.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrin {

namespace {

// The pending entry in the tree's EntryBuffer: an int32 Value, then the key.
int32_t PendingValue(const TBtIdxEngine &tree) {
  int32_t value;
  std::memcpy(&value, tree.EntryBuffer.data(), sizeof value);
  return value;
}

const uint8_t *PendingKey(const TBtIdxEngine &tree) { return tree.EntryBuffer.data() + 4; }

// Makes (Key, Value) the pending entry. Key may lie in EntryBuffer itself.
void SetPending(TBtIdxEngine &tree, const void *key, int32_t value) {
  uint8_t *entry = tree.EntryBuffer.data();
  std::memmove(entry + 4, key, tree.KeyLength);
  std::memcpy(entry, &value, sizeof value);
}

// The entries of a full node N with the pending entry E placed at position P:
// the sequence S[1..nc + 1] that a redistribution or a split hands out by
// positions. S is never built: its pieces are copied straight from N's page
// and from E, whole entries at a time. Whatever N gives away must be copied
// out (CopyTo, At) before N is rearranged (KeepHead, KeepTail).
class TOverfullRun {
public:
  TOverfullRun(TBtIdxNode &node, int32_t pos, const uint8_t *entry)
      : node_(node), pos_(pos), entry_(entry), count_(node.EntryCount()),
        entrySize_(node.Tree.EntrySize) {}

  int32_t Pos() const { return pos_; }

  // S[k], 1 <= k <= nc + 1.
  const uint8_t *At(int32_t k) const {
    if (k < pos_)
      return node_.EntryPtr(k);
    if (k == pos_)
      return entry_;
    return node_.EntryPtr(k - 1);
  }
  int32_t ValueAt(int32_t k) const {
    int32_t value;
    std::memcpy(&value, At(k), sizeof value);
    return value;
  }
  const uint8_t *KeyAt(int32_t k) const { return At(k) + 4; }

  // Copies S[from..to] into Dst, another node, as its entries DstIndex on.
  void CopyTo(TBtIdxNode &dst, int32_t dstIndex, int32_t from, int32_t to) const {
    const int32_t head = std::min(to, pos_ - 1);
    if (from <= head) {
      dst.CopyEntries(node_, from, dstIndex, head - from + 1);
      dstIndex += head - from + 1;
    }
    if (from <= pos_ && pos_ <= to) {
      PutPending(dst, dstIndex);
      dstIndex += 1;
    }
    const int32_t tail = std::max(from, pos_ + 1);
    if (tail <= to)
      dst.CopyEntries(node_, tail - 1, dstIndex, to - tail + 1);
  }

  // N keeps S[1..count] (count <= nc + 1).
  void KeepHead(int32_t count) const {
    if (pos_ <= count) {
      node_.CopyEntries(node_, pos_, pos_ + 1, count - pos_);
      PutPending(node_, pos_);
    }
    node_.SetEntryCount(count);
  }

  // N keeps S[from..nc + 1] as its entries 1 on (from >= 2). The pieces move
  // towards the front lowest first, so none overwrites one still to move.
  void KeepTail(int32_t from) const {
    if (pos_ < from) {
      node_.CopyEntries(node_, from - 1, 1, count_ - from + 2);
    } else {
      node_.CopyEntries(node_, from, 1, pos_ - from);
      PutPending(node_, pos_ - from + 1);
      node_.CopyEntries(node_, pos_, pos_ - from + 2, count_ - pos_ + 1);
    }
    node_.SetEntryCount(count_ + 2 - from);
  }

private:
  // E as entry I of Dst, copied whole (the key slot's padding is zero in E).
  void PutPending(TBtIdxNode &dst, int32_t i) const {
    std::memcpy(dst.EntryPtr(i), entry_, entrySize_);
    dst.EntryWritten(i);
  }

  TBtIdxNode &node_;
  const int32_t pos_;
  const uint8_t *const entry_;
  const int32_t count_;
  const int32_t entrySize_;
};

// N is full and its right sibling R (child RightIndex of Parent) has room:
// N keeps S[1..half], R takes the rest in front of its own entries. Between
// branch nodes the entries rotate through the parent's separator for R.
void PassToRight(TBtIdxEngine &tree, const TOverfullRun &run, TBtIdxNode &node, TBtIdxNode &parent,
                 int32_t rightIndex, TBtIdxNode &right) {
  const int32_t count = node.EntryCount();
  const int32_t rightCount = right.EntryCount();
  const int32_t half = (count + 1 + rightCount) / 2;
  const int32_t move = count + 1 - half;
  node.MarkMoving();
  right.MarkMoving();
  if (!node.IsBranch()) {
    right.CopyEntries(right, 1, 1 + move, rightCount);
    run.CopyTo(right, 1, half + 1, count + 1);
    right.SetEntryCount(rightCount + move);
    run.KeepHead(half);
    parent.SetKey(rightIndex, right.KeyPtr(1));
    if (run.Pos() <= half)
      tree.Cursor.Place(&node, run.Pos());
    else
      tree.Cursor.Place(&right, run.Pos() - half);
    return;
  }
  right.InsertEntry(1, parent.KeyPtr(rightIndex), right.GetFirstChild());
  right.CopyEntries(right, 1, move, rightCount + 1);
  run.CopyTo(right, 1, half + 2, count + 1);
  right.SetEntryCount(rightCount + move);
  right.SetFirstChild(run.ValueAt(half + 1));
  parent.SetKey(rightIndex, run.KeyAt(half + 1));
  run.KeepHead(half);
  tree.FixChildLinks(&node, run.Pos());
  tree.FixChildLinks(&right, 0);
}

// N is full and its left sibling L has room: L takes S[1..move] behind its
// own entries, N keeps the rest at its front. Between branch nodes the
// entries rotate through the parent's separator for N (at NodeIndex).
void PassToLeft(TBtIdxEngine &tree, const TOverfullRun &run, TBtIdxNode &node, TBtIdxNode &parent,
                int32_t nodeIndex, TBtIdxNode &left) {
  const int32_t count = node.EntryCount();
  const int32_t leftCount = left.EntryCount();
  const int32_t leftFinal = (leftCount + count + 2) / 2;
  const int32_t move = leftFinal - leftCount;
  left.MarkMoving();
  node.MarkMoving();
  if (!node.IsBranch()) {
    run.CopyTo(left, leftCount + 1, 1, move);
    left.SetEntryCount(leftFinal);
    run.KeepTail(move + 1);
    parent.SetKey(nodeIndex, node.KeyPtr(1));
    if (run.Pos() <= move)
      tree.Cursor.Place(&left, leftCount + run.Pos());
    else
      tree.Cursor.Place(&node, run.Pos() - move);
    return;
  }
  left.InsertEntry(leftCount + 1, parent.KeyPtr(nodeIndex), node.GetFirstChild());
  run.CopyTo(left, leftCount + 2, 1, move - 1);
  left.SetEntryCount(leftFinal);
  node.SetFirstChild(run.ValueAt(move));
  parent.SetKey(nodeIndex, run.KeyAt(move));
  run.KeepTail(move + 1);
  tree.FixChildLinks(&left, leftCount);
  tree.FixChildLinks(&node, 0);
}

// Splits the full node N into N and a new right neighbour; the entry to send
// up (separator, new node's number) becomes the pending entry. Returns the
// new node.
TBtIdxNode *SplitNode(TBtIdxEngine &tree, const TOverfullRun &run, TBtIdxNode &node) {
  const bool leaf = !node.IsBranch();
  TBtIdxNode *created = tree.NewNode(node.ParentNo, node.ParentIndex + 1);
  created->SetIsBranch(!leaf);
  created->SetPrevNode(node.NodeNo);
  created->SetNextNode(node.NextNode());
  if (node.NextNode() > 0) {
    TBtIdxNode *neighbour = tree.LocateNode(node.NextNode());
    neighbour->SetPrevNode(created->NodeNo);
    // A leaf is not kept for this alone: write it and let it go.
    if (leaf && neighbour != tree.Cursor.Current)
      neighbour->Free();
  }
  node.SetNextNode(created->NodeNo);

  const int32_t count = node.EntryCount();
  const int32_t half = (count + 2) / 2;
  const int32_t move = count + 1 - half;
  run.CopyTo(*created, 1, half + 1, count + 1);
  created->SetEntryCount(move);
  if (leaf) {
    run.KeepHead(half);
    if (run.Pos() <= half)
      tree.Cursor.Place(&node, run.Pos());
    else
      tree.Cursor.Place(created, run.Pos() - half);
    SetPending(tree, created->KeyPtr(1), created->NodeNo);
  } else {
    // S[half] goes up. It may be the pending entry or lie where N's kept
    // entries move to, so it is taken aside before N is rearranged.
    std::vector<uint8_t> up(run.At(half), run.At(half) + tree.EntrySize);
    created->SetFirstChild(run.ValueAt(half));
    run.KeepHead(half - 1);
    SetPending(tree, up.data() + 4, created->NodeNo);
    tree.FixChildLinks(&node, run.Pos());
    tree.FixChildLinks(created, 0);
  }
  return created;
}

} // namespace

void TBtIdxEngine::Insert(const std::string &key, int32_t value) {
  const size_t used = std::min(key.size(), static_cast<size_t>(KeyLength));
  std::memcpy(KeyBuffer.data(), key.data(), used);
  std::memset(KeyBuffer.data() + used, 0, KeyLength - used);
  InsertKey(KeyBuffer.data(), value);
}

void TBtIdxEngine::InsertKey(const void *key, int32_t value) {
  if (Unique) {
    InsertUniqueKey(key, value);
    return;
  }
  // An equal key goes after every equal key present: right of the last equal
  // separator on the way down, after the last equal entry in the leaf.
  const TBtIdxProbe probe(*this, key);
  TBtIdxNode *node = Root;
  bool found = false;
  while (node->IsBranch()) {
    node = GetChild(node, node->FindLastPos(probe, found) - 1 + (found ? 1 : 0));
  }
  const int32_t pos = node->FindLastPos(probe, found) + (found ? 1 : 0);
  SetPending(*this, key, value);
  InsertIntoNode(node, pos);
  NodesMgr->ReleaseUnused();
  KeyCount += 1;
}

void TBtIdxEngine::InsertUniqueKey(const void *key, int32_t value) {
  const TBtIdxProbe probe(*this, key);
  TBtIdxNode *node = Root;
  bool found = false;
  while (node->IsBranch()) {
    node = GetChild(node, node->FindPos(probe, found) + (found ? 1 : 0) - 1);
  }
  const int32_t pos = node->FindPos(probe, found);
  if (found && Unique)
    RaiseDuplicateKey();
  SetPending(*this, key, value);
  InsertIntoNode(node, pos);
  NodesMgr->ReleaseUnused();
  KeyCount += 1;
}

void TBtIdxEngine::InsertIntoNode(TBtIdxNode *node, int32_t pos) {
  if (ReadOnlyMode)
    RaiseReadOnly();
  Cursor.SetEnds(false, false);
  // Every caller has found the position in Node itself.
  Assert(pos >= 1 && pos <= node->EntryCount() + 1, "BTreeIDX", __LINE__);
  Modified = true;

  if (node->HasRoom()) {
    node->InsertEntry(pos, PendingKey(*this), PendingValue(*this));
    if (!node->IsBranch())
      Cursor.Place(node, pos);
    FixChildLinks(node, pos);
    return;
  }

  const TOverfullRun run(*node, pos, EntryBuffer.data());
  TBtIdxNode *parent = node == Root ? nullptr : LocateNode(node->ParentNo);
  if (parent != nullptr) {
    const int32_t index = node->ParentIndex;
    if (index < parent->EntryCount()) {
      TBtIdxNode *right = GetChild(parent, index + 1);
      if (right->HasRoom()) {
        PassToRight(*this, run, *node, *parent, index + 1, *right);
        CheckShape(*node, true);
        CheckShape(*right, true);
        return;
      }
    }
    if (index >= 1) {
      TBtIdxNode *left = GetChild(parent, index - 1);
      if (left->HasRoom()) {
        PassToLeft(*this, run, *node, *parent, index, *left);
        CheckShape(*left, true);
        CheckShape(*node, true);
        return;
      }
    }
  }

  TBtIdxNode *created = SplitNode(*this, run, *node);
  CheckShape(*node, true);
  CheckShape(*created, true);
  if (parent != nullptr) {
    InsertIntoNode(parent, node->ParentIndex + 1);
    return;
  }

  // The root split: a new node takes the root's contents (the left half) and
  // the root, keeping its number, becomes a branch over the two halves.
  TBtIdxNode *left = NewNode(Root->NodeNo, 0);
  left->ExchangePages(*Root);
  FixChildLinks(left, 0);
  created->SetPrevNode(left->NodeNo);
  Cursor.Follow(Root, left, 0);
  Root->InsertEntry(1, PendingKey(*this), created->NodeNo);
  Root->SetIsBranch(true);
  Root->SetFirstChild(left->NodeNo);
  FixChildLinks(Root, 0);
  Root->SetPrevNode(0);
  Root->SetNextNode(0);
}

} // namespace kestrin
