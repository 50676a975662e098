// The B+tree index as its callers see it: TCustomBTreeIDX, an index of
// fixed-length byte keys with an int32 of data each, its cursor and lookup,
// insertion and deletion, and what a concrete index (a page store) supplies
// and sets up. Keys are compared only through the installed callback; pages
// are read and written only through the concrete index's ReadNode and
// WriteNode. The engine inside (nodes, node cache, the steps that keep the
// tree's shape) is in btree/BtIdxEngine.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "btree/BtIdxCommon.h"
#include "framework/Component.h"

namespace kestrin {

class TBtIdxEngine;

// The installed key comparison: Func(Context, A, B, Len), < 0 when A sorts
// before B, 0 when equal, > 0 after.
// Decode, when installed, gives keys their numbers in that order
// (TKeyDecodeFunc), so that a search compares numbers where it can.
using TBtIdxKeyCompareFunc = TKeyCompareFunc;
using TBtIdxKeyDecodeFunc = TKeyDecodeFunc;
struct TBtIdxKeyCompare {
  TBtIdxKeyCompareFunc Func = nullptr;
  void *Context = nullptr;
  TBtIdxKeyDecodeFunc Decode = nullptr;
};

// The shape of a new index: keys of KeyLength bytes in slots of KeySlotSize,
// entries of EntrySize bytes (an int32 and the slot), pages of 1 shl PageShift
// bytes holding Order - 1 entries, at least MinEntries in every node but the
// root.
struct TBtIdxGeometry {
  std::string IndexName;
  bool Unique = false;
  int32_t KeyLength = 0;
  int32_t KeySlotSize = 0;
  int32_t EntrySize = 0;
  uint8_t PageShift = 0;
  int32_t Order = 0;
  int32_t MinEntries = 0;

  int32_t PageSize() const { return int32_t(1) << PageShift; }
};

// ---------------------------------------------------------------------------
// TCustomBTreeIDX: the abstract index. A concrete index supplies ReadNode and
// WriteNode, installs a comparison and creates an index with CreateTree.
// Cursor: on an entry, or with Bof/Eof set at the ends; the entries come in
// key order, equal keys (non-unique index) in insertion order.
// ---------------------------------------------------------------------------
class TCustomBTreeIDX : public TComponent {
public:
  // No index exists yet.
  explicit TCustomBTreeIDX(TComponent *owner);
  // Drops any node still cached, unwritten: a concrete index releases its
  // nodes in its own destructor (ReleaseAllNodesQuietly), while its WriteNode
  // can still be reached.
  ~TCustomBTreeIDX() override;

  // The installed comparison over KeyLength bytes, or over Len bytes.
  int32_t CompareKeys(const void *a, const void *b) const;
  int32_t CompareKeys(const void *a, const void *b, int32_t len) const;
  // The page store: fill Buffer with page NodeNo / store Buffer as page NodeNo.
  virtual void ReadNode(void *buffer, int32_t nodeNo) = 0;
  virtual void WriteNode(const void *buffer, int32_t nodeNo) = 0;

  void SetKeyCompare(TBtIdxKeyCompareFunc func, void *context,
                     TBtIdxKeyDecodeFunc decode = nullptr);

  // --- cursor and lookup ----------------------------------------------------
  // First, Next: the Value of the entry the cursor reaches, or 0. Next
  // without a current leaf starts at the last entry.
  int32_t First();
  int32_t Next();
  // Moves the cursor to an entry equal to Key (at least KeyLength bytes) and
  // returns true with its data; false leaves Data and the cursor untouched.
  bool Find(const void *key, int32_t &data);
  // Copies up to Len bytes (0 = all) of the current key from byte Pos;
  // returns the count, 0 when not on an entry or Pos outside the key.
  int32_t ReadKey(void *buffer, int32_t len, int32_t pos);
  // Stores Value as the current entry's data; nothing when not on an entry.
  void SetData(int32_t value);
  // True once the cursor has run past the last entry (or the index is empty).
  bool Eof() const;

  // --- insertion and deletion -------------------------------------------------
  // Key cut or zero-padded to KeyLength bytes; the cursor ends on the new
  // entry. Raises "键值不能重复" (unique, key present: nothing changes) and
  // "索引文件为只读模式，不能执行该操作" (ReadOnlyMode).
  void Insert(const std::string &key, int32_t value);
  // Deletes the entry under the cursor; the cursor ends on the entry that
  // followed it, or Eof with no Current. Not on an entry: nothing happens.
  // Raises the read-only text in ReadOnlyMode.
  void DeleteCurrent();

  // --- the index's counters ---------------------------------------------------
  int32_t KeyCount() const;
  // Header pages and node pages, in pages of PageSize bytes.
  int32_t PageCount() const;
  uint8_t PageShift() const;
  int32_t PageSize() const { return int32_t(1) << PageShift(); }
  // A change since creation (set by CreateTree and by every insertion and
  // deletion); writes are refused in ReadOnlyMode.
  bool Modified() const;
  bool ReadOnlyMode() const;

protected:
  // Makes a new, empty index of Geometry: HeaderPages pages before the root,
  // the root created at page HeaderPages (Dirty, not yet written), Modified.
  void CreateTree(const TBtIdxGeometry &geometry, int32_t headerPages);
  // Writes every Dirty cached page; a failed write propagates.
  void WriteDirtyNodes();
  // Releases every cached node without raising: dirty pages are written where
  // possible, a node whose write fails is dropped unwritten.
  void ReleaseAllNodesQuietly() noexcept;

private:
  friend TBtIdxEngine &EngineOf(TCustomBTreeIDX &index);
  std::unique_ptr<TBtIdxEngine> engine_;
};

} // namespace kestrin
