// TCustomBTreeIDX core: the node cache, reaching nodes (new, cached, loaded,
// loaded by number with a parent search), the child hints, the cursor
// (First, Last, Next) and lookup (Find, ReadKey, SetData).
#include <cstring>

#include "btree/BTreeIDX.h"
#include "win32file/VonkWinHeap.h"

namespace kestrin {

TCustomBTreeIDX::TCustomBTreeIDX(TComponent *owner) : TComponent(owner) {
  SetNodesMgrClass(NodesMgrClass<TBtIdxNodesManager>);
}

TCustomBTreeIDX::~TCustomBTreeIDX() {
  // The concrete index has written its nodes in its own destructor; its
  // WriteNode cannot be reached from here, so what is left goes unwritten.
  if (NodesMgr)
    while (NodesMgr->GetCount() > 0)
      delete NodesMgr->GetItem(NodesMgr->GetCount() - 1);
  Root = nullptr;
  Current = nullptr;
  NodesMgr.reset();
}

void TCustomBTreeIDX::FreeAllNodesQuietly() noexcept {
  if (!NodesMgr)
    return;
  while (NodesMgr->GetCount() > 0) {
    try {
      NodesMgr->FreeAll();
    } catch (...) {
      // FreeAll stopped at the highest node left, whose write failed: drop it.
      delete NodesMgr->GetItem(NodesMgr->GetCount() - 1);
    }
  }
}

int32_t TCustomBTreeIDX::CompareKeys(const void *a, const void *b) {
  return CompareKeys(a, b, KeyLength);
}

int32_t TCustomBTreeIDX::CompareKeys(const void *a, const void *b, int32_t len) {
  return KeyCompare.Func(KeyCompare.Context, a, b, len);
}

void TCustomBTreeIDX::SetKeyCompare(TBtIdxKeyCompareFunc func, void *context) {
  KeyCompare.Func = func;
  KeyCompare.Context = context;
}

void TCustomBTreeIDX::SetNodesMgrClass(TBtIdxNodesMgrClass nodesMgrClass) {
  std::unique_ptr<TCustomBtIdxNodesMgr> mgr = nodesMgrClass();
  mgr->Initialize();
  mgr->OnCanRelease = [this](TBtIdxNode *node) { return CanReleaseNode(node); };
  // The nodes are not freed with the old cache; they move to the new one so
  // that none is lost with its changes.
  if (NodesMgr)
    for (int32_t i = 0; i < NodesMgr->GetCount(); ++i)
      mgr->AddNode(NodesMgr->GetItem(i));
  NodesMgr = std::move(mgr);
}

bool TCustomBTreeIDX::CanReleaseNode(TBtIdxNode *node) {
  return !node->IsBranch() && node != Root && node != Current;
}

TBtIdxNode *TCustomBTreeIDX::NewNode(int32_t parentNo, int32_t parentIndex) {
  TBtIdxNode *node = new TBtIdxNode(*this, PageCount, parentNo, parentIndex, true);
  PageCount += 1;
  return node;
}

TBtIdxNode *TCustomBTreeIDX::GetNode(int32_t nodeNo, int32_t parentNo, int32_t parentIndex) {
  if (TBtIdxNode *node = NodesMgr->FindNode(nodeNo))
    return node;
  return new TBtIdxNode(*this, nodeNo, parentNo, parentIndex, false);
}

TBtIdxNode *TCustomBTreeIDX::GetChild(TBtIdxNode *node, int32_t i) {
  return GetNode(node->GetValue(i), node->NodeNo, i);
}

TBtIdxNode *TCustomBTreeIDX::LocateNode(int32_t nodeNo) {
  if (TBtIdxNode *node = NodesMgr->FindNode(nodeNo))
    return node;
  TBtIdxNode *node = new TBtIdxNode(*this, nodeNo, 0, 0, false);
  FindParent(node);
  return node;
}

namespace {

// When Branch points to Node, makes it Node's parent hint; true then.
bool AdoptParent(TBtIdxNode *node, const TBtIdxNode *branch) {
  const int32_t i = branch->IndexOfChild(node->NodeNo);
  if (i < 0)
    return false;
  node->ParentNo = branch->NodeNo;
  node->ParentIndex = i;
  return true;
}

} // namespace

void TCustomBTreeIDX::FindParent(TBtIdxNode *node) {
  if (Unique)
    FindParentUnique(node);
  else
    FindParentNonUnique(node);
}

void TCustomBTreeIDX::FindParentUnique(TBtIdxNode *node) {
  const uint8_t *key = node->KeyPtr(1);
  TBtIdxNode *branch = Root;
  while (branch->IsBranch()) {
    if (AdoptParent(node, branch))
      return;
    bool found;
    const int32_t pos = branch->FindFirstPos(key, found, nullptr);
    const int32_t child = pos + (found ? 1 : 0) - 1;
    branch = GetNode(branch->GetValue(child), branch->NodeNo, child);
  }
  RaiseCorrupted(kBtIdxNoParentText);
}

void TCustomBTreeIDX::FindParentNonUnique(TBtIdxNode *node) {
  // Equal keys may stand on both sides of a separator equal to the node's
  // first key, so every child whose range can hold it is explored, depth
  // first, the rightmost candidate first.
  const uint8_t *key = node->KeyPtr(1);
  TCommon32bArray nodeNos, parentNos, indexes;
  nodeNos.Push(Root->NodeNo);
  parentNos.Push(0);
  indexes.Push(0);
  while (!nodeNos.IsEmpty()) {
    const int32_t nodeNo = nodeNos.Pop();
    const int32_t parentNo = parentNos.Pop();
    const int32_t index = indexes.Pop();
    TBtIdxNode *branch = GetNode(nodeNo, parentNo, index);
    if (!branch->IsBranch())
      continue;
    if (AdoptParent(node, branch))
      return;
    bool found;
    int32_t run;
    const int32_t pos = branch->FindFirstPos(key, found, &run);
    for (int32_t j = pos - 1; j <= pos - 1 + run; ++j) {
      nodeNos.Push(branch->GetValue(j));
      parentNos.Push(branch->NodeNo);
      indexes.Push(j);
    }
  }
  RaiseCorrupted(kBtIdxNoParentText);
}

void TCustomBTreeIDX::FixChildLinks(TBtIdxNode *node, int32_t from) {
  if (!node->IsBranch())
    return;
  const int32_t count = node->EntryCount();
  for (int32_t i = from; i <= count; ++i) {
    if (TBtIdxNode *child = NodesMgr->FindNode(node->GetValue(i))) {
      child->ParentNo = node->NodeNo;
      child->ParentIndex = i;
    }
  }
}

bool TCustomBTreeIDX::OnEntry() const {
  return Current != nullptr && CurIndex >= 1 && CurIndex <= Current->EntryCount();
}

int32_t TCustomBTreeIDX::First() {
  Bof = 0;
  Eof = 0;
  TBtIdxNode *node = Root;
  while (node->IsBranch())
    node = GetNode(node->GetFirstChild(), node->NodeNo, 0);
  Current = node;
  CurIndex = 1;
  int32_t result = 0;
  if (node->EntryCount() == 0) {
    Bof = 1;
    Eof = 1;
  } else {
    result = node->GetValue(1);
  }
  NodesMgr->ReleaseUnused();
  return result;
}

int32_t TCustomBTreeIDX::Last() {
  Bof = 0;
  Eof = 0;
  TBtIdxNode *node = Root;
  while (node->IsBranch()) {
    const int32_t last = node->EntryCount();
    node = GetNode(node->GetValue(last), node->NodeNo, last);
  }
  Current = node;
  CurIndex = node->EntryCount();
  int32_t result = 0;
  if (CurIndex == 0) {
    Bof = 1;
    Eof = 1;
  } else {
    result = node->GetValue(CurIndex);
  }
  NodesMgr->ReleaseUnused();
  return result;
}

int32_t TCustomBTreeIDX::Next() {
  if (Current == nullptr)
    return Last();
  Bof = 0;
  Eof = 0;
  if (CurIndex >= Current->EntryCount()) {
    const int32_t next = Current->NextNode();
    if (next <= 0) {
      Current = nullptr;
      Eof = 1;
      return 0;
    }
    Current = LocateNode(next);
    CurIndex = 1;
    NodesMgr->ReleaseUnused();
  } else {
    CurIndex += 1;
  }
  return Current->GetValue(CurIndex);
}

bool TCustomBTreeIDX::Find(const void *key, int32_t &data) {
  TBtIdxNode *node = Root;
  bool found;
  while (node->IsBranch()) {
    const int32_t pos = node->FindPos(key, found);
    const int32_t child = pos + (found ? 1 : 0) - 1;
    node = GetNode(node->GetValue(child), node->NodeNo, child);
  }
  const int32_t pos = node->FindPos(key, found);
  if (!found) {
    if (node != Root && node != Current)
      node->Free();
    return false;
  }
  Bof = 0;
  Eof = 0;
  data = node->GetValue(pos);
  TBtIdxNode *left = Current;
  Current = node;
  CurIndex = pos;
  if (left != nullptr && left != node && left != Root)
    left->Free();
  return true;
}

int32_t TCustomBTreeIDX::ReadKey(void *buffer, int32_t len, int32_t pos) {
  if (pos < 0 || pos >= KeyLength || !OnEntry())
    return 0;
  const int32_t rest = KeyLength - pos;
  const int32_t n = (len == 0 || len > rest) ? rest : len;
  if (n > 0)
    std::memcpy(buffer, Current->KeyPtr(CurIndex) + pos, n);
  return n;
}

void TCustomBTreeIDX::SetData(int32_t value) {
  if (OnEntry())
    Current->SetValue(CurIndex, value);
}

} // namespace kestrin
