// The inside of the B+tree engine, for the engine's sources and its tests:
// the node page, the node object, the node cache that owns every node, the
// cursor, and TBtIdxEngine, the tree's state and its internal steps. Callers
// of the index use btree/BTreeIDX.h; nothing outside btree/ includes this
// header but the tests.
//
// Node numbers are page numbers: signed 32-bit, 0 meaning none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btree/BTreeIDX.h"
#include "btree/BtIdxCommon.h"
#include "btree/BtIdxNodeHeap.h"

namespace kestrin {

class TBtIdxEngine;
class TBtIdxProbe;
class TCustomBtIdxNodesMgr;
class TSparseDataArray;

// ---------------------------------------------------------------------------
// Node page, little-endian, 1 shl PageShift bytes (at least 512):
//   offset 0   uint16 EntryCount
//          2   uint8  IsBranch    0 leaf, 1 branch
//          3   uint8  IsDeleted   1 once the page has left the tree
//          4   int32  PrevNode    left neighbour on the same level, 0 none
//          8   int32  NextNode    right neighbour on the same level, <= 0 none
//         12   16 reserved zero bytes
//         28   int32  FirstChild  branch: child 0; leaf: 0
//         32   entries: entry i at 32 + (i - 1) * EntrySize, each an int32
//              Value (leaf: the caller's data; branch: child i) followed by a
//              key slot of KeySlotSize bytes (KeyLength used, the rest zero).
// In a branch the key of entry i equals the smallest key of child i's subtree.
// ---------------------------------------------------------------------------
#pragma pack(push, 1)
struct TBtIdxPage {
  uint16_t EntryCount;
  uint8_t IsBranch;
  uint8_t IsDeleted;
  int32_t PrevNode;
  int32_t NextNode;
  uint8_t Reserved[16];
  int32_t FirstChild;
};
#pragma pack(pop)
static_assert(sizeof(TBtIdxPage) == 32, "the node page header is 32 bytes");
constexpr int32_t kBtIdxPageHeaderSize = sizeof(TBtIdxPage);

// A page buffer from the node heap, given back when its owner goes.
struct TNodeHeapFree {
  void operator()(TBtIdxPage *page) const noexcept { NodeHeapFree(page); }
};
using TBtIdxPageBuffer = std::unique_ptr<TBtIdxPage, TNodeHeapFree>;

// ---------------------------------------------------------------------------
// TBtIdxNode: one node loaded in memory. Only the node cache makes and
// destroys nodes (Load, Create, Release, Drop), so there is at most one object
// per page and every node is filed in its tree's cache from its making to its
// end. ParentNo/ParentIndex are in-memory hints (0/0 when unknown) that the
// tree keeps exact for every cached node.
//
// A node also keeps, in memory only, what its searches would otherwise work
// out again at every step: the numbers of its keys under the tree's decoder
// (a branch's from its first search on, since branches stay cached for the
// tree's life; a leaf's once it is searched again), kept up to date through
// a single entry's change and taken again after any other; and, in a branch,
// the child objects it has handed out, each found by the number its entry
// holds now and forgotten when that child goes.
// ---------------------------------------------------------------------------
class TBtIdxNode {
public:
  TBtIdxNode(const TBtIdxNode &) = delete;
  TBtIdxNode &operator=(const TBtIdxNode &) = delete;

  // Asks the cache to write the page if Dirty and destroy the node. If the
  // write fails the node stays as it was (cached, Dirty) and the failure
  // propagates.
  void Free();
  // The page leaves the tree: it is marked deleted and written at once (so
  // that a later read of that number finds a deleted page, never stale
  // entries), the file's page count drops by one when it was the last page,
  // then the node is destroyed.
  void Discard();

  TBtIdxEngine &Tree;
  const int32_t NodeNo;
  int32_t ParentNo;
  int32_t ParentIndex;

  // True while the page holds changes its store has not seen.
  bool Dirty() const { return dirty_; }
  // Marks the page changed in any way, its keys included: call it after
  // writing to the page through EntryPtr or KeyPtr; EntryWritten after
  // writing entry I alone.
  void MarkDirty() { KeysChanged(); }
  void EntryWritten(int32_t i);
  // Marks the page Dirty ahead of changes made through the entry operations
  // below (which keep the key numbers up to date) and EntryWritten alone.
  void MarkMoving() { dirty_ = true; }

  // The page buffer, owned by the node.
  TBtIdxPage *Page() const { return page_.get(); }
  uint8_t *PageBytes() const { return reinterpret_cast<uint8_t *>(page_.get()); }
  // Exchanges the page buffers of two nodes (root split and collapse); both
  // become Dirty. Node numbers and parent hints stay with the objects.
  void ExchangePages(TBtIdxNode &other);

  // Header fields; every setter marks the node Dirty.
  int32_t EntryCount() const { return page_->EntryCount; }
  void SetEntryCount(int32_t count);
  bool IsBranch() const { return page_->IsBranch != 0; }
  void SetIsBranch(bool isBranch);
  bool IsDeleted() const { return page_->IsDeleted != 0; }
  int32_t PrevNode() const { return page_->PrevNode; }
  void SetPrevNode(int32_t nodeNo);
  int32_t NextNode() const { return page_->NextNode; }
  void SetNextNode(int32_t nodeNo);
  int32_t GetFirstChild() const { return page_->FirstChild; }
  void SetFirstChild(int32_t nodeNo);

  // Entry access, I 1-based. EntryPtr accepts 1 .. Order (one past a full
  // node); nothing is checked against EntryCount.
  uint8_t *EntryPtr(int32_t i) const;
  uint8_t *KeyPtr(int32_t i) const { return EntryPtr(i) + 4; }
  // Copies KeyLength bytes of Key into entry I's key; marks Dirty.
  void SetKey(int32_t i, const void *key);
  // Value of entry I; I = 0 is FirstChild.
  int32_t GetValue(int32_t i) const;
  // Stores V in entry I, or as FirstChild when I = 0; marks Dirty.
  void SetValue(int32_t i, int32_t value);

  // EntryCount < Order - 1.
  bool HasRoom() const;
  // EntryCount > MinEntries.
  bool CanLend() const;

  // Bisection searches with Tree.CompareKeys(KeyPtr(mid), Key).
  // FindPos: an equal entry (the first the bisection meets) when Found, else
  // the first entry after Key (EntryCount + 1 when none).
  int32_t FindPos(const void *key, bool &found) const;
  // FindFirstPos: the lowest equal entry when Found, else the first entry
  // after Key. RunLength (may be null) receives the number of consecutive
  // equal entries from the result on (0 when not Found).
  int32_t FindFirstPos(const void *key, bool &found, int32_t *runLength) const;
  // FindLastPos: the highest equal entry when Found, else the first after Key.
  int32_t FindLastPos(const void *key, bool &found) const;
  // The same searches for a key prepared once for a whole descent.
  int32_t FindPos(const TBtIdxProbe &key, bool &found) const;
  int32_t FindFirstPos(const TBtIdxProbe &key, bool &found, int32_t *runLength) const;
  int32_t FindLastPos(const TBtIdxProbe &key, bool &found) const;

  // Inserts (Key, Value) as entry I, 1 <= I <= EntryCount + 1, moving entries
  // I.. one place towards the end. No capacity check: the caller makes room.
  void InsertEntry(int32_t i, const void *key, int32_t value);
  // Removes entry I, 1 <= I <= EntryCount.
  void DeleteEntry(int32_t i);
  // Copies Count whole entries from Src's entry SrcIndex to this node's entry
  // DstIndex (Src may be this node; overlapping ranges are moved correctly).
  // EntryCount of neither node changes. Count < 1 does nothing (not Dirty).
  void CopyEntries(const TBtIdxNode &src, int32_t srcIndex, int32_t dstIndex, int32_t count);
  // 0 when ChildNo is FirstChild, else the lowest entry whose Value is
  // ChildNo; -1 when none (or no entries). Leaves Dirty alone.
  int32_t IndexOfChild(int32_t childNo) const;

  // A branch's child I (0 = FirstChild) as handed out before: the cached
  // object of the page entry I names now, or null when none was noted
  // (HoldChild) or it has gone since. Never loads anything.
  TBtIdxNode *HeldChild(int32_t i) const {
    TBtIdxNode *child = i < int32_t(children_.size()) ? children_[std::size_t(i)] : nullptr;
    return child != nullptr && child->NodeNo == GetValue(i) ? child : nullptr;
  }
  // Makes room to note every child (EOutOfMemory when there is none); then
  // HoldChild notes Child, the cached node of entry I's page, for HeldChild.
  // A node is held by one branch entry at a time.
  void MakeRoomToHold();
  void HoldChild(int32_t i, TBtIdxNode *child) noexcept;

private:
  friend class TCustomBtIdxNodesMgr;
  // A node on Page, a buffer of PageBytes (the tree's page size) whose bytes
  // are not yet set, not yet filed.
  TBtIdxNode(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo, int32_t parentIndex,
             TBtIdxPageBuffer page, std::size_t pageBytes) noexcept;
  // Lets go of the child objects it holds and of the entry holding it.
  ~TBtIdxNode();
  // Any change that may touch the keys: Dirty, and the key numbers stale.
  void KeysChanged() {
    dirty_ = true;
    ++keysVersion_;
  }
  // The numbers of entries 1 .. EntryCount (at [1] ..) when the tree has a
  // decoder and every key has a number, else null; taken again when the
  // entries changed since they were last taken (a leaf's only once it is
  // searched a second time).
  const uint32_t *KeyNumbers() const;
  // The numbers were kept up to date through every change since they were
  // taken: those of entries 1 .. Mirrored stand for their keys.
  bool NumbersCurrent() const;
  // After a change of one entry I (Shift 0: its key replaced; 1: inserted;
  // -1: removed) that came through KeysChanged: numbers that were current
  // (WereCurrent) are brought up to date instead of taken again.
  void KeysChangedAt(int32_t i, int32_t shift, bool wereCurrent);
  // Takes entry I's number, when I lies within or just past Mirrored.
  void TakeNumber(int32_t i);
  // The bisection of FindPos (LowestEqual false: it ends at the first equal
  // entry it meets) and of FindFirstPos (true: it goes on to the lowest),
  // over Compare(i), which orders entry i against the key searched for.
  template <class Compare> int32_t LowerBound(Compare compare, bool lowestEqual, bool &found) const;
  template <class Compare> int32_t LastBound(Compare compare, bool &found) const;
  template <class Compare> int32_t RunFrom(Compare compare, int32_t pos) const;

  TBtIdxPageBuffer page_;
  std::size_t pageBytes_; // the size of page_, which goes with the buffer
  bool dirty_ = false;
  uint32_t keysVersion_ = 0; // counts the changes that may touch the keys

  // The key numbers of a branch (KeyNumbers), valid while Version is the
  // node's keysVersion_ and Epoch the tree's KeyEpoch.
  struct TKeyNumbers {
    std::vector<uint32_t> values; // [i]: entry i's number
    uint32_t version = 0;
    uint32_t epoch = 0;
    bool taken = false;
    bool complete = false; // every key of entries 1 .. mirrored has a number
    int32_t mirrored = 0;  // entries 1 .. mirrored stand for their keys
    int32_t searches = 0;  // of a leaf, while its numbers were not current
  };
  mutable TKeyNumbers numbers_;
  // The children handed out (HeldChild) by entry, and the branch entry that
  // holds this node.
  std::vector<TBtIdxNode *> children_;
  TBtIdxNode *heldBy_ = nullptr;
  int32_t heldAt_ = 0;
};

// ---------------------------------------------------------------------------
// The node cache: the one place that makes, writes back and destroys nodes,
// and the index of every node of a tree by node number. A node made by Load
// or Create belongs to the cache of its tree until Release or Drop destroys
// it; the filing operations below only index nodes and own none.
// ---------------------------------------------------------------------------
// The release test of a cache (the tree's CanReleaseNode, reached through the
// node's Tree): true when Node may be freed.
using TBtIdxReleaseTest = bool (*)(TBtIdxNode *node);

class TCustomBtIdxNodesMgr {
public:
  TCustomBtIdxNodesMgr() = default;
  // Frees the store and the spare nodes only, never the filed nodes: the tree
  // drops or releases them first (or moves them to the cache that replaces
  // this one).
  virtual ~TCustomBtIdxNodesMgr();
  TCustomBtIdxNodesMgr(const TCustomBtIdxNodesMgr &) = delete;
  TCustomBtIdxNodesMgr &operator=(const TCustomBtIdxNodesMgr &) = delete;

  // --- making and destroying nodes -----------------------------------------
  // The node for page NodeNo with these hints, loaded with Tree.ReadNode and
  // filed. A failed load leaves nothing behind and propagates; a page with
  // more than Order - 1 entries raises "索引文件被严重破坏，无法恢复：找不到索引
  // 接点 <NodeNo>". A second object for a cached number fails an assertion.
  TBtIdxNode *Load(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo, int32_t parentIndex);
  // The cached node NodeNo, or else (Loaded set) the page loaded as Load
  // does, with one look-up in the index for both.
  TBtIdxNode *Obtain(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo, int32_t parentIndex,
                     bool *loaded = nullptr);
  // As Load, but the page is zeroed and the node Dirty; nothing is read.
  TBtIdxNode *Create(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo, int32_t parentIndex);
  // Writes the page to its tree's store when Dirty; Dirty is clear after a
  // write. A failed write leaves the node Dirty and propagates.
  static void WriteBack(TBtIdxNode &node);
  // WriteBack, then Drop. If the write fails the node stays as it was.
  void Release(TBtIdxNode *node);
  // Unfiles and destroys the node without writing. Never raises.
  void Drop(TBtIdxNode *node) noexcept;
  // Releases every node from the last position down; a node whose write
  // fails is dropped unwritten. Never raises.
  void ReleaseAllQuietly() noexcept;
  // Drops every node unwritten. Never raises.
  void DropAll() noexcept;

  // --- the index -------------------------------------------------------------
  // Number of cached nodes; GetItem(0 .. GetCount - 1) in ascending node number.
  virtual int32_t GetCount() const = 0;
  virtual TBtIdxNode *GetItem(int32_t index) const = 0;
  // Creates the empty store; called once, right after construction.
  virtual void Initialize() {}
  // Files Node under its NodeNo; a number filed already stays as it is.
  virtual void AddNode(TBtIdxNode *node) = 0;
  // Removes the record filed under Node's NodeNo, if any.
  virtual void RemoveNode(TBtIdxNode *node) = 0;
  // The cached node with that number, or null.
  virtual TBtIdxNode *FindNode(int32_t nodeNo) const = 0;
  // FindNode that also gives, when nothing is filed under NodeNo, the Place
  // at which AddNodeAt files it; a cache without places gives -1.
  virtual TBtIdxNode *FindNodeAt(int32_t nodeNo, int32_t &place) const {
    place = -1;
    return FindNode(nodeNo);
  }
  // AddNode, at the Place FindNodeAt gave for Node's number when nothing was
  // filed or removed since; any other Place files as AddNode does.
  virtual void AddNodeAt(TBtIdxNode *node, int32_t place) {
    (void)place;
    AddNode(node);
  }
  // Removes the record filed under Node's NodeNo only when it is this object.
  virtual void UnfileNode(TBtIdxNode *node) {
    if (FindNode(node->NodeNo) == node)
      RemoveNode(node);
  }
  // Releases every cached leaf the release test allows, the highest node
  // number first; branch nodes stay whatever the test says. A failed write
  // stops the release and propagates; the leaves not yet released stay
  // cached. The base class keeps every node.
  virtual void ReleaseUnused() {}
  // Node, filed here, may have become a leaf (its page was exchanged or made
  // a leaf's): a cache that keeps its leaves apart takes note of it. Never
  // raises.
  virtual void NodeMayBeLeaf(TBtIdxNode *node) { (void)node; }
  // Releases every node, from the last position down. A failed write stops
  // the walk and propagates; the nodes not yet visited stay cached.
  virtual void FreeAll();

  // The owner's release test (the tree's CanReleaseNode): true when Node may
  // be freed. ReleaseUnused needs it.
  TBtIdxReleaseTest OnCanRelease = nullptr;

protected:
  // Destroys an unfiled node, keeping its object and page buffer for the
  // next node made while fewer than kSpareNodes are kept. Never raises.
  void Destroy(TBtIdxNode *node) noexcept;

private:
  // A node being made, destroyed unless it is filed.
  struct TDestroyUnfiled {
    TCustomBtIdxNodesMgr *cache;
    void operator()(TBtIdxNode *node) const noexcept { cache->Destroy(node); }
  };
  using TNewNode = std::unique_ptr<TBtIdxNode, TDestroyUnfiled>;

  // Files a node just made; the cache owns it from here on.
  TBtIdxNode *File(TNewNode node, int32_t place);
  // A node of Tree's page size on a spare object and buffer when one is kept,
  // else on new ones (EOutOfMemory when the node heap cannot give a buffer).
  TNewNode Make(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo, int32_t parentIndex);
  // Reads Node's page from Tree's store; a page holding more entries than a
  // page can is the corruption error with Node's number.
  static void ReadPage(TBtIdxEngine &tree, TBtIdxNode &node);
  // Make for a number the index was just asked about.
  TNewNode MakeUnchecked(TBtIdxEngine &tree, int32_t nodeNo, int32_t parentNo, int32_t parentIndex);

  // Nodes destroyed, kept for reuse: a leaf is loaded and released on nearly
  // every operation of the tree, and a kept node spares both allocations.
  struct TSpareNode {
    void *storage;
    TBtIdxPageBuffer page;
    std::size_t pageBytes;
  };
  static constexpr int kSpareNodes = 4;
  TSpareNode spares_[kSpareNodes] = {};
  int spareCount_ = 0;
};

// The cache on a TSparseDataArray: key NodeNo, payload the node's address.
// Beside it a short list of the cached nodes that may be leaves (every
// cached leaf is in it; a branch leaves it at the next ReleaseUnused), so
// that a release looks at the few leaves, not at every cached branch.
class TBtIdxNodesManager : public TCustomBtIdxNodesMgr {
public:
  TBtIdxNodesManager();
  ~TBtIdxNodesManager() override;

  int32_t GetCount() const override;
  TBtIdxNode *GetItem(int32_t index) const override;
  void Initialize() override;
  void AddNode(TBtIdxNode *node) override;
  void RemoveNode(TBtIdxNode *node) override;
  TBtIdxNode *FindNode(int32_t nodeNo) const override;
  TBtIdxNode *FindNodeAt(int32_t nodeNo, int32_t &place) const override;
  void AddNodeAt(TBtIdxNode *node, int32_t place) override;
  void UnfileNode(TBtIdxNode *node) override;
  void ReleaseUnused() override;
  void NodeMayBeLeaf(TBtIdxNode *node) override;

private:
  int32_t KeyAt(int32_t index) const;
  // Files Node at Position (where the store's search left it) and notes it
  // when it is a leaf.
  void FileAt(TBtIdxNode *node, int32_t position);
  // Node leaves the list of leaves, if it is in it.
  void ForgetLeaf(const TBtIdxNode *node) noexcept;
  std::unique_ptr<TSparseDataArray> store_;
  std::vector<TBtIdxNode *> leaves_;
};

// A class reference for SetNodesMgrClass: creates a node cache.
using TBtIdxNodesMgrClass = std::unique_ptr<TCustomBtIdxNodesMgr> (*)();
template <class T> std::unique_ptr<TCustomBtIdxNodesMgr> NodesMgrClass() {
  return std::make_unique<T>();
}

// ---------------------------------------------------------------------------
// The cursor: a leaf (Current, or null) and an entry position in it
// (CurIndex, 1-based), with the two end flags. The steps that move entries
// between nodes carry the cursor along with Follow.
// ---------------------------------------------------------------------------
struct TBtIdxCursor {
  TBtIdxNode *Current = nullptr;
  int32_t CurIndex = 0;
  bool Bof = false;
  bool Eof = false;

  // On an entry: Current set and 1 <= CurIndex <= its count.
  bool OnEntry() const;
  void Place(TBtIdxNode *leaf, int32_t index) {
    Current = leaf;
    CurIndex = index;
  }
  // When the cursor is on From: it moves to To, Shift places further on.
  void Follow(const TBtIdxNode *from, TBtIdxNode *to, int32_t shift) {
    if (Current == from) {
      Current = to;
      CurIndex += shift;
    }
  }
  void SetEnds(bool bof, bool eof) {
    Bof = bof;
    Eof = eof;
  }
};

// ---------------------------------------------------------------------------
// TBtIdxEngine: the tree. A concrete page store supplies ReadNode and
// WriteNode. CreateTree makes an empty index from a TBtIdxGeometry: the
// geometry fixes every size the pages depend on, so it is complete before
// the first node exists; then an empty root leaf, marked modified so that
// the first flush writes it.
//
// Shape kept by every operation: all keys with their data in the leaves, at
// one depth; separator i of a branch = smallest key of child i's subtree;
// every node but the root holds MinEntries .. Order - 1 entries; each level is
// chained in key order through PrevNode/NextNode; the root's number never
// changes; equal keys (non-unique index) stay in insertion order.
//
// Memory: Root and every loaded branch node stay cached; other leaves are
// released by NodesMgr->ReleaseUnused unless current.
// ---------------------------------------------------------------------------
// The engine's own fields hold the index's shape: it is a TBtIdxGeometry.
// Whether every engine checks the shape of the nodes it changes
// (TBtIdxEngine::CheckShape); off unless a program turns it on.
extern bool BtIdxShapeChecks;

class TBtIdxEngine : public TBtIdxGeometry {
public:
  // Creates the node cache (TBtIdxNodesManager). No index exists yet.
  TBtIdxEngine();
  // Drops every node still cached, unwritten: a store releases its nodes
  // (ReleaseAllNodesQuietly) while its WriteNode can still be reached.
  virtual ~TBtIdxEngine();
  TBtIdxEngine(const TBtIdxEngine &) = delete;
  TBtIdxEngine &operator=(const TBtIdxEngine &) = delete;

  // The page store: fill Buffer with page NodeNo / store Buffer as page NodeNo.
  virtual void ReadNode(void *buffer, int32_t nodeNo) = 0;
  virtual void WriteNode(const void *buffer, int32_t nodeNo) = 0;

  int32_t CompareKeys(const void *a, const void *b) const {
    return KeyCompare.Func(KeyCompare.Context, a, b, KeyLength);
  }
  int32_t CompareKeys(const void *a, const void *b, int32_t len) const {
    return KeyCompare.Func(KeyCompare.Context, a, b, len);
  }
  // Installs the comparison, and its decoder when it has one (TBtIdxProbe).
  void SetKeyCompare(TBtIdxKeyCompareFunc func, void *context,
                     TBtIdxKeyDecodeFunc decode = nullptr);
  // Replaces the node cache by a new one of NodesMgrClass (Initialize, release
  // test = CanReleaseNode); nodes cached in the old one move to the new one.
  void SetNodesMgrClass(TBtIdxNodesMgrClass nodesMgrClass);
  // Sets the geometry and counters of a new index and creates its empty root
  // at page HeaderPages.
  void CreateTree(const TBtIdxGeometry &geometry, int32_t headerPages);
  // Writes every Dirty cached page; a failed write propagates.
  void WriteDirtyNodes();
  // Releases every cached node without raising: dirty pages are written
  // where possible, a node whose write fails is dropped unwritten.
  void ReleaseAllNodesQuietly() noexcept;

  // --- node access ---------------------------------------------------------
  // False for a branch node, Root and Current.
  bool CanReleaseNode(TBtIdxNode *node);
  // A new zeroed node numbered PageCount (Dirty, cached); PageCount += 1.
  TBtIdxNode *NewNode(int32_t parentNo, int32_t parentIndex);
  // The cached node (its hints unchanged), or the page loaded with these hints.
  TBtIdxNode *GetNode(int32_t nodeNo, int32_t parentNo, int32_t parentIndex);
  // Child I (0 = FirstChild) of a branch node, with exact parent hints.
  TBtIdxNode *GetChild(TBtIdxNode *node, int32_t i);
  // A node reached by number alone: the cached one, or loaded and given its
  // parent hints by FindParent.
  TBtIdxNode *LocateNode(int32_t nodeNo);
  // Sets Node's ParentNo/ParentIndex by searching from Root with its first
  // key; raises RaiseCorrupted("找不到父节点") when no parent holds it.
  void FindParent(TBtIdxNode *node);
  void FindParentUnique(TBtIdxNode *node);
  void FindParentNonUnique(TBtIdxNode *node);
  // For a branch node: the cached children From .. EntryCount (0 = FirstChild)
  // get exact parent hints. Nothing is loaded.
  void FixChildLinks(TBtIdxNode *node, int32_t from);

  // The shape of one node's page that every operation keeps: at most
  // Order - 1 entries, and with Filled at least MinEntries unless it is the
  // root; keys in order (strictly in a unique index); a branch has its first
  // child. Raises EAssertionFailed on a break. Checked where a page is
  // loaded, split, merged, borrowed from or passed entries, while
  // BtIdxShapeChecks is on: the tests turn it on; the shipped library leaves
  // it off, since the key order costs a comparison per entry.
  void CheckShape(const TBtIdxNode &node, bool filled) const {
    if (BtIdxShapeChecks)
      CheckNodeShape(node, filled);
  }
  void CheckNodeShape(const TBtIdxNode &node, bool filled) const;
  bool OnEntry() const { return Cursor.OnEntry(); }

  // --- cursor and lookup (TCustomBTreeIDX's contracts) ----------------------
  int32_t First();
  int32_t Last();
  int32_t Next();
  bool Find(const void *key, int32_t &data);
  int32_t ReadKey(void *buffer, int32_t len, int32_t pos);
  void SetData(int32_t value);

  // --- insertion --------------------------------------------------------------
  void Insert(const std::string &key, int32_t value);
  void InsertKey(const void *key, int32_t value);
  void InsertUniqueKey(const void *key, int32_t value);
  // Places the pending entry (EntryBuffer) into N at position P (1 .. its
  // count + 1, asserted): room, right sibling, left sibling, split, root split.
  void InsertIntoNode(TBtIdxNode *node, int32_t pos);

  // --- deletion ---------------------------------------------------------------
  void DeleteCurrent();
  // Removes entry I of N and restores the shape: borrow right, borrow left,
  // merge, root collapse.
  void DeleteFromNode(TBtIdxNode *node, int32_t i);
  // Copies N's first key into the separator that bounds N from the left.
  void RefreshSeparator(TBtIdxNode *node);

  // --- state besides the shape ---------------------------------------------
  TBtIdxKeyCompare KeyCompare;
  // Changes with every new comparison and every new index: what a node took
  // from its keys under an earlier one is taken again.
  uint32_t KeyEpoch = 0;
  std::unique_ptr<TCustomBtIdxNodesMgr> NodesMgr;
  TBtIdxNode *Root = nullptr;
  int32_t PageCount = 0;
  int32_t KeyCount = 0;
  TBtIdxCursor Cursor;
  bool Modified = false;
  bool ReadOnlyMode = false;
  // KeySlotSize + 1 zeroed bytes: Insert builds its key here.
  std::vector<uint8_t> KeyBuffer;
  // EntrySize + 1 zeroed bytes: the pending entry (int32 Value, then the key).
  std::vector<uint8_t> EntryBuffer;
};

// ---------------------------------------------------------------------------
// TBtIdxProbe: a key searched for through one descent of the tree. When the
// installed comparison has a decoder that gives the key a number, the number
// is taken once, and every comparison with an entry whose key has one too is
// a comparison of two numbers, which the decoder's contract makes the
// comparison's own answer; any other pair goes to the comparison.
// ---------------------------------------------------------------------------
class TBtIdxProbe {
public:
  TBtIdxProbe(const TBtIdxEngine &tree, const void *key)
      : tree_(tree), key_(key), decode_(tree.KeyCompare.Decode), context_(tree.KeyCompare.Context),
        keyLength_(tree.KeyLength),
        byValue_(decode_ != nullptr && decode_(context_, key, keyLength_, value_)) {}

  const void *Key() const { return key_; }
  // True when the key has a number (Value), which then orders it against
  // every entry whose key has one.
  bool ByValue() const { return byValue_; }
  uint32_t Value() const { return value_; }
  // Tree.CompareKeys(EntryKey, Key): < 0 when the entry sorts before Key.
  int32_t CompareEntry(const void *entryKey) const {
    uint32_t value;
    if (byValue_ && decode_(context_, entryKey, keyLength_, value))
      return value < value_ ? -1 : value > value_ ? 1 : 0;
    return tree_.CompareKeys(entryKey, key_);
  }

private:
  const TBtIdxEngine &tree_;
  const void *const key_;
  const TBtIdxKeyDecodeFunc decode_;
  void *const context_;
  const int32_t keyLength_;
  uint32_t value_ = 0;
  const bool byValue_;
};

// The engine behind an index, for the tests of the index file.
TBtIdxEngine &EngineOf(TCustomBTreeIDX &index);

} // namespace kestrin
