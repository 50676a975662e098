// Deletion from the B+tree: DeleteCurrent, which removes the entry under the
// cursor and leaves the cursor on the entry that followed it; DeleteFromNode,
// which restores the shape after a removal by borrowing from a sibling,
// merging with one, or collapsing a root left without separators (the root
// keeps its node number); and RefreshSeparator, which keeps the separator
// that bounds a leaf equal to the leaf's first key.
#include "btree/BtIdxEngine.h"

namespace kestrin {

namespace {

// N holds fewer than MinEntries entries and its right sibling R (child
// RightIndex of Parent) can lend: R's lowest entries go to N's end until the
// two hold half of their total each (N the smaller half). Between branch
// nodes the entries rotate through the parent's separator for R.
void BorrowFromRight(TBtIdxEngine &tree, TBtIdxNode &node, TBtIdxNode &parent, int32_t rightIndex,
                     TBtIdxNode &right) {
  const int32_t count = node.EntryCount();
  const int32_t rightCount = right.EntryCount();
  const int32_t nodeFinal = (count + rightCount) / 2;
  const int32_t moved = nodeFinal - count;
  node.MarkMoving();
  right.MarkMoving();
  if (!node.IsBranch()) {
    node.CopyEntries(right, 1, count + 1, moved);
    right.CopyEntries(right, moved + 1, 1, rightCount - moved);
    node.SetEntryCount(nodeFinal);
    right.SetEntryCount(rightCount - moved);
    // The cursor goes with its entry: to N's end when the entry moved.
    if (tree.Cursor.Current == &right) {
      if (tree.Cursor.CurIndex > moved)
        tree.Cursor.Follow(&right, &right, -moved);
      else
        tree.Cursor.Follow(&right, &node, count);
    }
    parent.SetKey(rightIndex, right.KeyPtr(1));
    if (count == 0)
      tree.RefreshSeparator(&node);
    return;
  }
  node.InsertEntry(count + 1, parent.KeyPtr(rightIndex), right.GetFirstChild());
  node.CopyEntries(right, 1, count + 2, moved - 1);
  node.SetEntryCount(nodeFinal);
  parent.SetKey(rightIndex, right.KeyPtr(moved));
  right.SetFirstChild(right.GetValue(moved));
  right.CopyEntries(right, moved + 1, 1, rightCount - moved);
  right.SetEntryCount(rightCount - moved);
  tree.FixChildLinks(&node, count);
  tree.FixChildLinks(&right, 0);
}

// N holds fewer than MinEntries entries and its left sibling L can lend: L's
// highest entries go to N's front until L keeps half of their total (the
// smaller half). Between branch nodes the entries rotate through the
// parent's separator for N (at NodeIndex).
void BorrowFromLeft(TBtIdxEngine &tree, TBtIdxNode &node, TBtIdxNode &parent, int32_t nodeIndex,
                    TBtIdxNode &left) {
  const int32_t count = node.EntryCount();
  const int32_t leftCount = left.EntryCount();
  const int32_t kept = (leftCount + count) / 2;
  const int32_t moved = leftCount - kept;
  left.MarkMoving();
  node.MarkMoving();
  node.CopyEntries(node, 1, 1 + moved, count);
  left.SetEntryCount(kept);
  node.SetEntryCount(count + moved);
  if (!node.IsBranch()) {
    node.CopyEntries(left, kept + 1, 1, moved);
    parent.SetKey(nodeIndex, node.KeyPtr(1));
    tree.Cursor.Follow(&node, &node, moved);
    return;
  }
  node.CopyEntries(left, kept + 2, 1, moved - 1);
  node.SetKey(moved, parent.KeyPtr(nodeIndex));
  node.SetValue(moved, node.GetFirstChild());
  node.SetFirstChild(left.GetValue(kept + 1));
  parent.SetKey(nodeIndex, left.KeyPtr(kept + 1));
  tree.FixChildLinks(&node, 0);
}

// Neither sibling can lend: Right (child RightIndex of Parent) is merged into
// Left, its left neighbour, and leaves the tree; then the parent loses the
// entry that pointed to Right.
void MergeNodes(TBtIdxEngine &tree, TBtIdxNode &left, TBtIdxNode &right, TBtIdxNode &parent,
                int32_t rightIndex) {
  int32_t dst = left.EntryCount() + 1;
  if (right.IsBranch()) {
    left.InsertEntry(left.EntryCount() + 1, parent.KeyPtr(rightIndex), right.GetFirstChild());
    dst += 1;
  } else {
    tree.Cursor.Follow(&right, &left, left.EntryCount());
  }
  left.CopyEntries(right, 1, dst, right.EntryCount());
  left.SetEntryCount(left.EntryCount() + right.EntryCount());
  left.SetNextNode(right.NextNode());
  if (right.NextNode() > 0)
    tree.LocateNode(right.NextNode())->SetPrevNode(left.NodeNo);
  if (left.IsBranch())
    tree.FixChildLinks(&left, dst - 2);
  right.Discard();
  if (dst == 1)
    tree.RefreshSeparator(&left);
  tree.CheckShape(left, true);
  tree.DeleteFromNode(&parent, rightIndex);
}

// The root is a branch left without separators: it takes over the contents of
// its only child, keeping its own node number, and the child's page leaves
// the tree. A root that becomes a leaf again gives up every page behind it.
void CollapseRoot(TBtIdxEngine &tree) {
  TBtIdxNode *root = tree.Root;
  TBtIdxNode *child = tree.GetChild(root, 0);
  root->ExchangePages(*child);
  tree.FixChildLinks(root, 0);
  tree.Cursor.Follow(child, root, 0);
  child->Discard();
  if (!root->IsBranch())
    tree.PageCount = root->NodeNo + 1;
}

} // namespace

void TBtIdxEngine::DeleteCurrent() {
  if (ReadOnlyMode)
    RaiseReadOnly();
  if (!OnEntry())
    return;
  TBtIdxNode *node = Cursor.Current;
  const int32_t index = Cursor.CurIndex;
  // The last entry of a leaf: the cursor moves on to the next leaf first.
  if (index == node->EntryCount()) {
    if (node->NextNode() > 0) {
      Cursor.Place(LocateNode(node->NextNode()), 1);
      Cursor.SetEnds(false, false);
    } else {
      Cursor.SetEnds(false, true);
      Cursor.Current = nullptr;
    }
  }
  DeleteFromNode(node, index);
  NodesMgr->ReleaseUnused();
  KeyCount -= 1;
}

void TBtIdxEngine::DeleteFromNode(TBtIdxNode *node, int32_t i) {
  if (ReadOnlyMode)
    RaiseReadOnly();
  Modified = true;
  node->DeleteEntry(i);
  if (node->IsBranch())
    FixChildLinks(node, i);
  if (i < Cursor.CurIndex)
    Cursor.Follow(node, node, -1);
  if (!node->IsBranch() && i == 1 && node->EntryCount() > 0)
    RefreshSeparator(node);

  if (node == Root) {
    if (node->IsBranch() && node->EntryCount() == 0)
      CollapseRoot(*this);
    return;
  }
  if (node->EntryCount() >= MinEntries)
    return;

  TBtIdxNode *parent = LocateNode(node->ParentNo);
  const int32_t index = node->ParentIndex;
  TBtIdxNode *right = nullptr;
  if (index < parent->EntryCount()) {
    right = GetChild(parent, index + 1);
    if (right->CanLend()) {
      BorrowFromRight(*this, *node, *parent, index + 1, *right);
      CheckShape(*node, true);
      CheckShape(*right, true);
      return;
    }
  }
  if (index >= 1) {
    TBtIdxNode *left = GetChild(parent, index - 1);
    if (left->CanLend()) {
      BorrowFromLeft(*this, *node, *parent, index, *left);
      CheckShape(*left, true);
      CheckShape(*node, true);
      return;
    }
    MergeNodes(*this, *left, *node, *parent, index);
    return;
  }
  // The first child of its parent: a parent branch holds at least one
  // separator, so the right sibling exists.
  Assert(right != nullptr, "BTreeIDX", __LINE__);
  MergeNodes(*this, *node, *right, *parent, index + 1);
}

void TBtIdxEngine::RefreshSeparator(TBtIdxNode *node) {
  // Climb while the path runs through FirstChild links; the first entry
  // reached another way holds the separator that bounds Node from the left.
  TBtIdxNode *step = node;
  while (step->ParentNo > 0 && step->ParentIndex == 0)
    step = LocateNode(step->ParentNo);
  if (step->ParentNo > 0 && step->ParentIndex > 0)
    LocateNode(step->ParentNo)->SetKey(step->ParentIndex, node->KeyPtr(1));
}

} // namespace kestrin
