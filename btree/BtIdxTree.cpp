// The tree engine's core: the node cache, reaching nodes (new, cached,
// loaded, loaded by number with a parent search), the child hints, the
// cursor (First, Last, Next) and lookup (Find, ReadKey, SetData).
#include <cstring>

#include "btree/BtIdxEngine.h"
#include "win32file/VonkWinHeap.h"

namespace kestrin {

TBtIdxEngine::TBtIdxEngine() { SetNodesMgrClass(NodesMgrClass<TBtIdxNodesManager>); }

TBtIdxEngine::~TBtIdxEngine() {
  // The store has released its nodes while its WriteNode could be reached;
  // what is left goes unwritten.
  Root = nullptr;
  Cursor.Current = nullptr;
  if (NodesMgr)
    NodesMgr->DropAll();
}

// A node whose page cannot be written is dropped with its changes. Root is null afterwards and
// must be set again before any descent, since they all start by dereferencing it.
void TBtIdxEngine::ReleaseAllNodesQuietly() noexcept {
  if (NodesMgr)
    NodesMgr->ReleaseAllQuietly();
  Root = nullptr;
  Cursor.Current = nullptr;
}

// The nodes stay cached. WriteBack clears the dirty mark only after a successful write, so if one
// write throws, that node and those behind it can still be written later.
void TBtIdxEngine::WriteDirtyNodes() {
  for (int32_t i = 0; i < NodesMgr->GetCount(); ++i)
    TCustomBtIdxNodesMgr::WriteBack(*NodesMgr->GetItem(i));
}

void TBtIdxEngine::CreateTree(const TBtIdxGeometry &geometry, int32_t headerPages) {
  ReadOnlyMode = false;
  static_cast<TBtIdxGeometry &>(*this) = geometry;
  KeyBuffer.assign(std::size_t(KeySlotSize) + 1, 0);
  EntryBuffer.assign(std::size_t(EntrySize) + 1, 0);
  PageCount = headerPages;
  KeyEpoch += 1;
  Root = NewNode(0, 0);
  Modified = true;
}

void TBtIdxEngine::SetKeyCompare(TBtIdxKeyCompareFunc func, void *context,
                                 TBtIdxKeyDecodeFunc decode) {
  KeyCompare.Func = func;
  KeyCompare.Context = context;
  KeyCompare.Decode = decode;
  KeyEpoch += 1;
}

// The new cache is initialised before it receives nodes, as AddNode needs its store. Node
// addresses do not change, so Root and Cursor.Current stay valid.
void TBtIdxEngine::SetNodesMgrClass(TBtIdxNodesMgrClass nodesMgrClass) {
  std::unique_ptr<TCustomBtIdxNodesMgr> mgr = nodesMgrClass();
  mgr->Initialize();
  mgr->OnCanRelease = [](TBtIdxNode *node) { return node->Tree.CanReleaseNode(node); };
  // The nodes are not freed with the old cache; they move to the new one so
  // that none is lost with its changes.
  if (NodesMgr)
    for (int32_t i = 0; i < NodesMgr->GetCount(); ++i)
      mgr->AddNode(NodesMgr->GetItem(i));
  NodesMgr = std::move(mgr);
}

bool TBtIdxEngine::CanReleaseNode(TBtIdxNode *node) {
  return !node->IsBranch() && node != Root && node != Cursor.Current;
}

// The number is used up only once Create has succeeded, so an exception leaves PageCount as it
// was.
TBtIdxNode *TBtIdxEngine::NewNode(int32_t parentNo, int32_t parentIndex) {
  TBtIdxNode *node = NodesMgr->Create(*this, PageCount, parentNo, parentIndex);
  PageCount += 1;
  return node;
}

// The parent hints count only when the node has to be loaded. A cached node keeps the hints it
// has, which is why changes to a branch must be followed by FixChildLinks.
TBtIdxNode *TBtIdxEngine::GetNode(int32_t nodeNo, int32_t parentNo, int32_t parentIndex) {
  return NodesMgr->Obtain(*this, nodeNo, parentNo, parentIndex);
}

TBtIdxNode *TBtIdxEngine::GetChild(TBtIdxNode *node, int32_t i) {
  if (TBtIdxNode *held = node->HeldChild(i))
    return held;
  node->MakeRoomToHold();
  TBtIdxNode *child = GetNode(node->GetValue(i), node->NodeNo, i);
  node->HoldChild(i, child);
  return child;
}

// For a node reached by a sibling link or by number alone, where the parent is not known. The
// hints 0, 0 only fill the gap until FindParent has searched; a cached node is returned with its
// present hints.
TBtIdxNode *TBtIdxEngine::LocateNode(int32_t nodeNo) {
  bool loaded = false;
  TBtIdxNode *node = NodesMgr->Obtain(*this, nodeNo, 0, 0, &loaded);
  if (loaded)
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

void TBtIdxEngine::FindParent(TBtIdxNode *node) {
  if (Unique)
    FindParentUnique(node);
  else
    FindParentNonUnique(node);
}

void TBtIdxEngine::FindParentUnique(TBtIdxNode *node) {
  const TBtIdxProbe key(*this, node->KeyPtr(1));
  TBtIdxNode *branch = Root;
  while (branch->IsBranch()) {
    if (AdoptParent(node, branch))
      return;
    bool found;
    const int32_t pos = branch->FindFirstPos(key, found, nullptr);
    branch = GetChild(branch, pos + (found ? 1 : 0) - 1);
  }
  RaiseCorrupted(kBtIdxNoParentText);
}

void TBtIdxEngine::FindParentNonUnique(TBtIdxNode *node) {
  // Equal keys may stand on both sides of a separator equal to the node's
  // first key, so every child whose range can hold it is explored, depth
  // first, the rightmost candidate first.
  const TBtIdxProbe key(*this, node->KeyPtr(1));
  // Three stacks used as one: each node is pushed and popped together with its parent's number and
  // its index there.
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
    // The candidates run from the child left of the first equal separator to the one right of the
    // last. With separators 10 20 20 30 and key 20, pos is 2 and run is 2, so children 1 to 3 are
    // pushed and 3 is popped first.
    for (int32_t j = pos - 1; j <= pos - 1 + run; ++j) {
      nodeNos.Push(branch->GetValue(j));
      parentNos.Push(branch->NodeNo);
      indexes.Push(j);
    }
  }
  RaiseCorrupted(kBtIdxNoParentText);
}

// Renews the hints of children from index From on, as needed after entries have shifted. Only
// cached children are touched; the others get their hints when loaded. A leaf is left alone
// because its values are not node numbers.
void TBtIdxEngine::FixChildLinks(TBtIdxNode *node, int32_t from) {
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

bool TBtIdxCursor::OnEntry() const {
  return Current != nullptr && CurIndex >= 1 && CurIndex <= Current->EntryCount();
}

int32_t TBtIdxEngine::First() {
  Cursor.SetEnds(false, false);
  TBtIdxNode *node = Root;
  while (node->IsBranch())
    node = GetChild(node, 0);
  Cursor.Place(node, 1);
  int32_t result = 0;
  if (node->EntryCount() == 0)
    Cursor.SetEnds(true, true);
  else
    result = node->GetValue(1);
  NodesMgr->ReleaseUnused();
  return result;
}

int32_t TBtIdxEngine::Last() {
  Cursor.SetEnds(false, false);
  TBtIdxNode *node = Root;
  while (node->IsBranch())
    node = GetChild(node, node->EntryCount());
  Cursor.Place(node, node->EntryCount());
  int32_t result = 0;
  if (Cursor.CurIndex == 0)
    Cursor.SetEnds(true, true);
  else
    result = node->GetValue(Cursor.CurIndex);
  NodesMgr->ReleaseUnused();
  return result;
}

int32_t TBtIdxEngine::Next() {
  if (Cursor.Current == nullptr)
    return Last();
  Cursor.SetEnds(false, false);
  if (Cursor.CurIndex >= Cursor.Current->EntryCount()) {
    const int32_t next = Cursor.Current->NextNode();
    if (next <= 0) {
      Cursor.Current = nullptr;
      Cursor.Eof = true;
      return 0;
    }
    // A sibling link says nothing about the parent, so LocateNode is needed here rather than
    // GetNode.
    Cursor.Place(LocateNode(next), 1);
    NodesMgr->ReleaseUnused();
  } else {
    Cursor.CurIndex += 1;
  }
  return Cursor.Current->GetValue(Cursor.CurIndex);
}

bool TBtIdxEngine::Find(const void *key, int32_t &data) {
  const TBtIdxProbe probe(*this, key);
  TBtIdxNode *node = Root;
  bool found;
  while (node->IsBranch()) {
    const int32_t pos = node->FindPos(probe, found);
    node = GetChild(node, pos + (found ? 1 : 0) - 1);
  }
  const int32_t pos = node->FindPos(probe, found);
  if (!found) {
    if (node != Root && node != Cursor.Current)
      node->Free();
    return false;
  }
  Cursor.SetEnds(false, false);
  data = node->GetValue(pos);
  TBtIdxNode *left = Cursor.Current;
  Cursor.Place(node, pos);
  if (left != nullptr && left != node && left != Root)
    left->Free();
  return true;
}

int32_t TBtIdxEngine::ReadKey(void *buffer, int32_t len, int32_t pos) {
  if (pos < 0 || pos >= KeyLength || !OnEntry())
    return 0;
  const int32_t rest = KeyLength - pos;
  // A len of 0 asks for the whole rest of the key. With KeyLength 10 and pos 4, len 0 or 9 gives 6
  // bytes and len 3 gives 3.
  const int32_t n = (len == 0 || len > rest) ? rest : len;
  if (n > 0)
    std::memcpy(buffer, Cursor.Current->KeyPtr(Cursor.CurIndex) + pos, n);
  return n;
}

// Does nothing when the cursor is on no entry. The new value reaches the page in memory and is
// written when the node is next written back.
void TBtIdxEngine::SetData(int32_t value) {
  if (OnEntry())
    Cursor.Current->SetValue(Cursor.CurIndex, value);
}

} // namespace kestrin
