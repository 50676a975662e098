// The node cache: the making, writing back and destroying of nodes that every
// cache shares, and TBtIdxNodesManager, which files every loaded node of a
// tree in a TSparseDataArray under its node number, the node's address as
// payload.
#include <cstring>

#include "btree/BtIdxEngine.h"
#include "foundation/Arrays/SparseDataArray.h"
#include "framework/Exceptions.h"
#include "framework/Format.h"

namespace kestrin {

std::unique_ptr<TBtIdxNode> TCustomBtIdxNodesMgr::Make(TBtIdxEngine &tree, int32_t nodeNo,
                                                       int32_t parentNo, int32_t parentIndex) {
  // A second object for a cached page would let the two diverge and one of
  // them overwrite the other's changes.
  Assert(FindNode(nodeNo) == nullptr, "BTreeIDX", __LINE__);
  return std::unique_ptr<TBtIdxNode>(new TBtIdxNode(tree, nodeNo, parentNo, parentIndex));
}

TBtIdxNode *TCustomBtIdxNodesMgr::File(std::unique_ptr<TBtIdxNode> node) {
  AddNode(node.get());
  return node.release();
}

TBtIdxNode *TCustomBtIdxNodesMgr::Load(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo,
                                       int32_t parentIndex) {
  std::unique_ptr<TBtIdxNode> node = Make(tree, nodeNo, parentNo, parentIndex);
  tree.ReadNode(node->Page(), nodeNo);
  // No page the tree wrote holds more than Order - 1 entries; with more,
  // every search and move of entries would run past the buffer.
  if (node->EntryCount() > tree.Order - 1)
    RaiseCorrupted(Format(kBtIdxNoNodeText, {nodeNo}));
  return File(std::move(node));
}

TBtIdxNode *TCustomBtIdxNodesMgr::Create(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo,
                                         int32_t parentIndex) {
  std::unique_ptr<TBtIdxNode> node = Make(tree, nodeNo, parentNo, parentIndex);
  std::memset(node->Page(), 0, std::size_t(tree.PageSize()));
  node->MarkDirty();
  return File(std::move(node));
}

void TCustomBtIdxNodesMgr::WriteBack(TBtIdxNode &node) {
  if (node.dirty_) {
    node.Tree.WriteNode(node.Page(), node.NodeNo);
    node.dirty_ = false;
  }
}

void TCustomBtIdxNodesMgr::Release(TBtIdxNode *node) {
  WriteBack(*node);
  Drop(node);
}

void TCustomBtIdxNodesMgr::Drop(TBtIdxNode *node) noexcept {
  // RemoveNode goes by number: only unfile the record when it is this object.
  if (FindNode(node->NodeNo) == node)
    RemoveNode(node);
  delete node;
}

void TCustomBtIdxNodesMgr::ReleaseAllQuietly() noexcept {
  // From the last position down: releasing the node at I removes record I
  // and moves none of the records still to be visited.
  for (int32_t i = GetCount() - 1; i >= 0; --i) {
    TBtIdxNode *node = GetItem(i);
    try {
      Release(node);
    } catch (...) {
      Drop(node); // its page cannot be written: the changes are given up
    }
  }
}

void TCustomBtIdxNodesMgr::DropAll() noexcept {
  for (int32_t i = GetCount() - 1; i >= 0; --i)
    Drop(GetItem(i));
}

void TCustomBtIdxNodesMgr::FreeAll() {
  for (int32_t i = GetCount() - 1; i >= 0; --i)
    Release(GetItem(i));
}

namespace {

TBtIdxNode *NodeAt(const TSparseDataArray &store, int32_t index) {
  TBtIdxNode *node;
  std::memcpy(&node, store.DataPtr(index), sizeof node);
  return node;
}

} // namespace

TBtIdxNodesManager::TBtIdxNodesManager() = default;

TBtIdxNodesManager::~TBtIdxNodesManager() = default;

int32_t TBtIdxNodesManager::GetCount() const { return store_->Count(); }

TBtIdxNode *TBtIdxNodesManager::GetItem(int32_t index) const {
  // The store asserts 0 <= Index <= Count; its spare record at Count holds
  // no node.
  store_->DataPtr(index);
  Assert(index < store_->Count(), "BTreeIDX", __LINE__);
  return NodeAt(*store_, index);
}

void TBtIdxNodesManager::Initialize() {
  store_ = std::make_unique<TSparseDataArray>(int32_t(sizeof(TBtIdxNode *)));
}

void TBtIdxNodesManager::AddNode(TBtIdxNode *node) {
  int32_t position;
  if (store_->FindKey(node->NodeNo, position))
    return;
  store_->InsertAt(position, node->NodeNo);
  std::memcpy(store_->DataPtr(position), &node, sizeof node);
}

void TBtIdxNodesManager::RemoveNode(TBtIdxNode *node) {
  int32_t position;
  if (store_->FindKey(node->NodeNo, position))
    store_->DeleteAt(position);
}

TBtIdxNode *TBtIdxNodesManager::FindNode(int32_t nodeNo) const {
  int32_t position;
  if (!store_->FindKey(nodeNo, position))
    return nullptr;
  return NodeAt(*store_, position);
}

void TBtIdxNodesManager::ReleaseUnused() {
  // From the last position down: releasing the node at I removes record I
  // and moves none of the records still to be visited.
  for (int32_t i = store_->Count() - 1; i >= 0; --i) {
    TBtIdxNode *node = NodeAt(*store_, i);
    if (OnCanRelease(node))
      Release(node);
  }
}

} // namespace kestrin
