// The B+tree index engine: node pages, the node object, the node cache and
// the abstract tree with its cursor, lookup, insertion and deletion. Keys are
// fixed-length byte strings compared only through the installed callback;
// pages are read and written only through the concrete index's ReadNode and
// WriteNode. Node numbers are page numbers: signed 32-bit, 0 meaning none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "btree/BtIdxCommon.h"
#include "btree/BtIdxNodeHeap.h"
#include "framework/Component.h"

namespace kestrin {

class TCustomBTreeIDX;
class TBtIdxNode;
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

// ---------------------------------------------------------------------------
// TBtIdxNode: one node loaded in memory. It registers itself in the tree's
// node cache when created and leaves it when destroyed, so there is at most
// one object per page. ParentNo/ParentIndex are in-memory hints (0/0 when
// unknown) that the tree keeps exact for every cached node.
// ---------------------------------------------------------------------------
class TBtIdxNode {
public:
  // Takes a page buffer from the node heap and files the node in the cache.
  // IsNew: a zeroed, Dirty page; otherwise the page is loaded with
  // Tree.ReadNode. A failed load leaves nothing behind (not cached, buffer
  // freed) and propagates. Two objects for one node number fail an assertion.
  TBtIdxNode(TCustomBTreeIDX &tree, int32_t nodeNo, int32_t parentNo, int32_t parentIndex,
             bool isNew);
  // Unfiles the node and frees its buffer without writing: use Free to keep
  // changes. Never raises.
  virtual ~TBtIdxNode();
  TBtIdxNode(const TBtIdxNode &) = delete;
  TBtIdxNode &operator=(const TBtIdxNode &) = delete;

  // Writes the page if Dirty, then destroys the node. If the write fails the
  // node stays as it was (cached, Dirty) and the failure propagates.
  void Free();
  // The page leaves the tree: IsDeleted := 1, the page is written at once,
  // Tree.PageCount drops by one when this is the last page, then the node is
  // destroyed.
  void Discard();

  TCustomBTreeIDX &Tree;
  const int32_t NodeNo;
  int32_t ParentNo;
  int32_t ParentIndex;
  bool Dirty;

  // The page buffer, owned by the node.
  TBtIdxPage *Page() const { return page_; }
  uint8_t *PageBytes() const { return reinterpret_cast<uint8_t *>(page_); }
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

private:
  TBtIdxPage *page_;
};

// ---------------------------------------------------------------------------
// The node cache: every node object of a tree, filed by node number.
// ---------------------------------------------------------------------------
class TCustomBtIdxNodesMgr {
public:
  TCustomBtIdxNodesMgr() = default;
  // Frees the store only, never the nodes: the owner calls FreeAll first.
  virtual ~TCustomBtIdxNodesMgr() = default;
  TCustomBtIdxNodesMgr(const TCustomBtIdxNodesMgr &) = delete;
  TCustomBtIdxNodesMgr &operator=(const TCustomBtIdxNodesMgr &) = delete;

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
  // Frees (writing back if Dirty) every node the release test allows, from
  // the last position down. The base class keeps every node.
  virtual void ReleaseUnused() {}
  // Frees every node, from the last position down. A failed write stops the
  // walk and propagates; the nodes not yet visited stay cached.
  virtual void FreeAll() = 0;

  // The owner's release test (the tree's CanReleaseNode): true when Node may
  // be freed. ReleaseUnused needs it.
  std::function<bool(TBtIdxNode *node)> OnCanRelease;
};

// The cache on a TSparseDataArray: key NodeNo, payload the node reference.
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
  void ReleaseUnused() override;
  void FreeAll() override;

private:
  std::unique_ptr<TSparseDataArray> store_;
};

// A class reference for SetNodesMgrClass: creates a node cache.
using TBtIdxNodesMgrClass = std::unique_ptr<TCustomBtIdxNodesMgr> (*)();
template <class T> std::unique_ptr<TCustomBtIdxNodesMgr> NodesMgrClass() {
  return std::make_unique<T>();
}

// The installed key comparison: Func(Context, A, B, Len), < 0 when A sorts
// before B, 0 when equal, > 0 after.
using TBtIdxKeyCompareFunc = TKeyCompareFunc;
struct TBtIdxKeyCompare {
  TBtIdxKeyCompareFunc Func = nullptr;
  void *Context = nullptr;
};

// ---------------------------------------------------------------------------
// TCustomBTreeIDX: the abstract index. A concrete index supplies ReadNode and
// WriteNode, installs a comparison and creates an index by setting, in this
// order: ReadOnlyMode, Unique, IndexName, KeyLength, KeySlotSize, EntrySize,
// PageShift, Order, MinEntries, KeyBuffer and EntryBuffer (zeroed), PageCount
// (its header pages), then Root := NewNode(0, 0) and Modified := 1.
//
// Shape kept by every operation: all keys with their data in the leaves, at
// one depth; separator i of a branch = smallest key of child i's subtree;
// every node but the root holds MinEntries .. Order - 1 entries; each level is
// chained in key order through PrevNode/NextNode; the root's number never
// changes; equal keys (non-unique index) stay in insertion order.
//
// Cursor: (Current, CurIndex) with Bof/Eof. Current is a leaf or null.
// Memory: Root and every loaded branch node stay cached; other leaves are
// freed by NodesMgr->ReleaseUnused unless current.
// ---------------------------------------------------------------------------
class TCustomBTreeIDX : public TComponent {
public:
  // Creates the node cache (TBtIdxNodesManager). No index exists yet.
  explicit TCustomBTreeIDX(TComponent *owner);
  // Frees the cache and any node still in it, unwritten: a concrete index
  // frees its nodes in its own destructor (FreeAllNodesQuietly), while its
  // WriteNode can still be reached.
  ~TCustomBTreeIDX() override;

  virtual int32_t CompareKeys(const void *a, const void *b);
  virtual int32_t CompareKeys(const void *a, const void *b, int32_t len);
  // The page store: fill Buffer with page NodeNo / store Buffer as page NodeNo.
  virtual void ReadNode(void *buffer, int32_t nodeNo) = 0;
  virtual void WriteNode(const void *buffer, int32_t nodeNo) = 0;

  void SetKeyCompare(TBtIdxKeyCompareFunc func, void *context);
  // Replaces the node cache by a new one of NodesMgrClass (Initialize, release
  // test = CanReleaseNode); nodes cached in the old one move to the new one.
  void SetNodesMgrClass(TBtIdxNodesMgrClass nodesMgrClass);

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
  // The cursor is on an entry: Current set and 1 <= CurIndex <= its count.
  bool OnEntry() const;

  // --- cursor and lookup ----------------------------------------------------
  // Each returns the Value of the entry the cursor reaches, or 0.
  int32_t First();
  int32_t Last();
  int32_t Next();
  // Moves the cursor to an entry equal to Key (at least KeyLength bytes) and
  // returns true with its data; false leaves Data and the cursor untouched.
  bool Find(const void *key, int32_t &data);
  // Copies up to Len bytes (0 = all) of the current key from byte Pos;
  // returns the count, 0 when not on an entry or Pos outside the key.
  int32_t ReadKey(void *buffer, int32_t len, int32_t pos);
  // Stores Value as the current entry's data; nothing when not on an entry.
  void SetData(int32_t value);

  // --- insertion --------------------------------------------------------------
  // Key cut or zero-padded to KeyLength bytes; the cursor ends on the new
  // entry. Raises "键值不能重复" (unique, key present: nothing changes) and
  // "索引文件为只读模式，不能执行该操作" (ReadOnlyMode).
  void Insert(const std::string &key, int32_t value);
  void InsertKey(const void *key, int32_t value);
  void InsertUniqueKey(const void *key, int32_t value);
  // Places the pending entry (EntryBuffer) into N at position P: room, right
  // sibling, left sibling, split, root split.
  void InsertIntoNode(TBtIdxNode *node, int32_t pos);

  // --- deletion ---------------------------------------------------------------
  // Deletes the entry under the cursor; the cursor ends on the entry that
  // followed it, or Eof with no Current. Not on an entry: nothing happens.
  void DeleteCurrent();
  // Removes entry I of N and restores the shape: borrow right, borrow left,
  // merge, root collapse.
  void DeleteFromNode(TBtIdxNode *node, int32_t i);
  // Copies N's first key into the separator that bounds N from the left.
  void RefreshSeparator(TBtIdxNode *node);

  // --- state (read by callers; set by the concrete index and the engine) -----
  std::string IndexName;
  int32_t Order = 0;
  int32_t MinEntries = 0;
  int32_t KeyLength = 0;
  int32_t KeySlotSize = 0;
  int32_t EntrySize = 0;
  uint8_t PageShift = 0;
  uint8_t Unique = 0;
  TBtIdxKeyCompare KeyCompare;
  std::unique_ptr<TCustomBtIdxNodesMgr> NodesMgr;
  TBtIdxNode *Root = nullptr;
  int32_t PageCount = 0;
  int32_t KeyCount = 0;
  uint8_t Bof = 0;
  uint8_t Eof = 0;
  TBtIdxNode *Current = nullptr;
  int32_t CurIndex = 0;
  uint8_t Modified = 0;
  uint8_t ReadOnlyMode = 0;
  // KeySlotSize + 1 zeroed bytes: Insert builds its key here.
  std::vector<uint8_t> KeyBuffer;
  // EntrySize + 1 zeroed bytes: the pending entry (int32 Value, then the key).
  std::vector<uint8_t> EntryBuffer;

  // Page size in bytes.
  int32_t PageSize() const { return int32_t(1) << PageShift; }

protected:
  // Frees every cached node without raising: dirty pages are written where
  // possible, a node whose write fails is dropped unwritten.
  void FreeAllNodesQuietly() noexcept;
};

} // namespace kestrin
