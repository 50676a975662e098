// The node cache: TBtIdxNodesManager files every loaded node of a tree in a
// TSparseDataArray under its node number, the node's address as payload.
#include <cstring>

#include "btree/BTreeIDX.h"
#include "foundation/Arrays/SparseDataArray.h"
#include "framework/Exceptions.h"

namespace kestrin {

namespace {

TBtIdxNode *NodeAt(TSparseDataArray &store, int32_t index) {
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
  // From the last position down: freeing the node at I deletes record I and
  // moves none of the records still to be visited.
  for (int32_t i = store_->Count() - 1; i >= 0; --i) {
    TBtIdxNode *node = NodeAt(*store_, i);
    if (OnCanRelease(node))
      node->Free();
  }
}

void TBtIdxNodesManager::FreeAll() {
  for (int32_t i = store_->Count() - 1; i >= 0; --i)
    NodeAt(*store_, i)->Free();
}

} // namespace kestrin
