// The node cache: the making, writing back and destroying of nodes that every
// cache shares, and TBtIdxNodesManager, which files every loaded node of a
// tree in a TSparseDataArray under its node number, the node's address as
// payload, and keeps the few cached leaves in a list of their own for the
// release after each operation.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "btree/BtIdxEngine.h"
#include "foundation/Arrays/SparseDataArray.h"
#include "framework/Exceptions.h"
#include "framework/Format.h"

namespace kestrin {

TCustomBtIdxNodesMgr::~TCustomBtIdxNodesMgr() {
  while (spareCount_ > 0) {
    TSpareNode &spare = spares_[--spareCount_];
    spare.page.reset();
    ::operator delete(spare.storage);
  }
}

TCustomBtIdxNodesMgr::TNewNode TCustomBtIdxNodesMgr::MakeUnchecked(TBtIdxEngine &tree,
                                                                   int32_t nodeNo, int32_t parentNo,
                                                                   int32_t parentIndex) {
  const std::size_t pageBytes = std::size_t(1) << tree.PageShift;
  TBtIdxPageBuffer page;
  void *storage = nullptr;
  if (spareCount_ > 0 && spares_[spareCount_ - 1].pageBytes == pageBytes) {
    TSpareNode &spare = spares_[--spareCount_];
    page = std::move(spare.page);
    storage = spare.storage;
  } else {
    page.reset(static_cast<TBtIdxPage *>(NodeHeapAlloc(pageBytes)));
    storage = ::operator new(sizeof(TBtIdxNode)); // std::bad_alloc: the page goes back
  }
  return TNewNode(new (storage)
                      TBtIdxNode(tree, nodeNo, parentNo, parentIndex, std::move(page), pageBytes),
                  TDestroyUnfiled{this});
}

TCustomBtIdxNodesMgr::TNewNode TCustomBtIdxNodesMgr::Make(TBtIdxEngine &tree, int32_t nodeNo,
                                                          int32_t parentNo, int32_t parentIndex) {
  // A second object for a cached page would let the two diverge and one of
  // them overwrite the other's changes.
  Assert(FindNode(nodeNo) == nullptr, "BTreeIDX", __LINE__);
  return MakeUnchecked(tree, nodeNo, parentNo, parentIndex);
}

void TCustomBtIdxNodesMgr::Destroy(TBtIdxNode *node) noexcept {
  const std::size_t pageBytes = node->pageBytes_;
  TBtIdxPageBuffer page = std::move(node->page_);
  node->~TBtIdxNode();
  if (spareCount_ < kSpareNodes && page) {
    spares_[spareCount_++] = TSpareNode{node, std::move(page), pageBytes};
    return;
  }
  ::operator delete(static_cast<void *>(node));
}

TBtIdxNode *TCustomBtIdxNodesMgr::File(TNewNode node, int32_t place) {
  AddNodeAt(node.get(), place);
  return node.release();
}

void TCustomBtIdxNodesMgr::ReadPage(TBtIdxEngine &tree, TBtIdxNode &node) {
  tree.ReadNode(node.Page(), node.NodeNo);
  // No page the tree wrote holds more than Order - 1 entries; with more,
  // every search and move of entries would run past the buffer.
  if (node.EntryCount() > tree.Order - 1)
    RaiseCorrupted(Format(kBtIdxNoNodeText, {node.NodeNo}));
  tree.CheckShape(node, false);
}

TBtIdxNode *TCustomBtIdxNodesMgr::Load(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo,
                                       int32_t parentIndex) {
  TNewNode node = Make(tree, nodeNo, parentNo, parentIndex);
  ReadPage(tree, *node);
  return File(std::move(node), -1);
}

TBtIdxNode *TCustomBtIdxNodesMgr::Obtain(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo,
                                         int32_t parentIndex, bool *loaded) {
  int32_t place;
  if (TBtIdxNode *node = FindNodeAt(nodeNo, place))
    return node;
  // Not filed, as the look-up just said: no second look before the load, and
  // the page is filed where the look-up found its place (reading the page
  // changes nothing in the cache).
  TNewNode node = MakeUnchecked(tree, nodeNo, parentNo, parentIndex);
  ReadPage(tree, *node);
  TBtIdxNode *filed = File(std::move(node), place);
  if (loaded != nullptr)
    *loaded = true;
  return filed;
}

TBtIdxNode *TCustomBtIdxNodesMgr::Create(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo,
                                         int32_t parentIndex) {
  TNewNode node = Make(tree, nodeNo, parentNo, parentIndex);
  std::memset(node->Page(), 0, std::size_t(tree.PageSize()));
  node->MarkDirty();
  return File(std::move(node), -1);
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
  UnfileNode(node);
  Destroy(node);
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

int32_t TBtIdxNodesManager::KeyAt(int32_t index) const {
  int32_t key;
  std::memcpy(&key, store_->ItemPtr(index), sizeof key);
  return key;
}

void TBtIdxNodesManager::FileAt(TBtIdxNode *node, int32_t position) {
  const bool leaf = !node->IsBranch();
  if (leaf)
    leaves_.reserve(leaves_.size() + 1); // may raise while nothing is filed
  store_->InsertAt(position, node->NodeNo);
  std::memcpy(store_->DataPtr(position), &node, sizeof node);
  if (leaf)
    leaves_.push_back(node); // into the room reserved
}

void TBtIdxNodesManager::ForgetLeaf(const TBtIdxNode *node) noexcept {
  // From the end: the nodes dropped together go from the highest number
  // down, the order in which they came.
  for (std::size_t i = leaves_.size(); i-- > 0;)
    if (leaves_[i] == node) {
      leaves_.erase(leaves_.begin() + std::ptrdiff_t(i));
      return;
    }
}

void TBtIdxNodesManager::AddNode(TBtIdxNode *node) {
  int32_t position;
  if (store_->FindKey(node->NodeNo, position))
    return;
  FileAt(node, position);
}

void TBtIdxNodesManager::RemoveNode(TBtIdxNode *node) {
  int32_t position;
  if (store_->FindKey(node->NodeNo, position)) {
    ForgetLeaf(NodeAt(*store_, position));
    store_->DeleteAt(position);
  }
}

TBtIdxNode *TBtIdxNodesManager::FindNode(int32_t nodeNo) const {
  int32_t position;
  if (!store_->FindKey(nodeNo, position))
    return nullptr;
  return NodeAt(*store_, position);
}

TBtIdxNode *TBtIdxNodesManager::FindNodeAt(int32_t nodeNo, int32_t &place) const {
  if (store_->FindKey(nodeNo, place))
    return NodeAt(*store_, place);
  return nullptr;
}

void TBtIdxNodesManager::AddNodeAt(TBtIdxNode *node, int32_t place) {
  // The place holds when the keys around it still enclose the number.
  const int32_t count = store_->Count();
  if (place < 0 || place > count || (place > 0 && KeyAt(place - 1) >= node->NodeNo) ||
      (place < count && KeyAt(place) <= node->NodeNo)) {
    AddNode(node);
    return;
  }
  FileAt(node, place);
}

void TBtIdxNodesManager::UnfileNode(TBtIdxNode *node) {
  int32_t position;
  if (store_->FindKey(node->NodeNo, position) && NodeAt(*store_, position) == node) {
    ForgetLeaf(node);
    store_->DeleteAt(position);
  }
}

void TBtIdxNodesManager::NodeMayBeLeaf(TBtIdxNode *node) {
  if (node->IsBranch() || std::find(leaves_.begin(), leaves_.end(), node) != leaves_.end())
    return;
  if (FindNode(node->NodeNo) != node)
    return;
  try {
    leaves_.push_back(node);
  } catch (const std::bad_alloc &) {
    // Without room the leaf stays out of the list: it stays cached, and is
    // written and let go with every other node when the index is released.
  }
}

void TBtIdxNodesManager::ReleaseUnused() {
  // The list holds every cached leaf, and branches filed as leaves or kept
  // since they were leaves: those leave it. The rest go highest number first.
  leaves_.erase(std::remove_if(leaves_.begin(), leaves_.end(),
                               [](const TBtIdxNode *node) { return node->IsBranch(); }),
                leaves_.end());
  std::sort(leaves_.begin(), leaves_.end(),
            [](const TBtIdxNode *a, const TBtIdxNode *b) { return a->NodeNo > b->NodeNo; });
  std::size_t i = 0;
  while (i < leaves_.size()) {
    TBtIdxNode *node = leaves_[i];
    if (!OnCanRelease(node)) {
      ++i;
      continue;
    }
    WriteBack(*node);
    leaves_.erase(leaves_.begin() + std::ptrdiff_t(i));
    int32_t position;
    if (store_->FindKey(node->NodeNo, position) && NodeAt(*store_, position) == node)
      store_->DeleteAt(position);
    Destroy(node);
  }
}

} // namespace kestrin
