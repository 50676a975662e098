// TMemBtIdx: a concrete index whose pages live in memory, for tests of the
// engine without a file. Keys compare as plain bytes (memcmp of KeyLength
// bytes). It counts page reads and writes, can fail the read of one page,
// and can be filled page by page with a whole tree before it is opened.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "btree/BtIdxEngine.h"

namespace kestrin_test {

// One entry as tests write it: the key text (cut or zero-padded to
// KeyLength) and its value.
struct TTestEntry {
  std::string Key;
  int32_t Value;
};

class TMemBtIdx : public kestrin::TBtIdxEngine {
public:
  // The geometry of KeyLength bytes in pages of 1 shl PageShift bytes; Order
  // is what the page holds, or the given Order when that is smaller (small
  // nodes for hand-built trees). No index exists until Create or Open.
  TMemBtIdx(int32_t keyLength, bool unique, uint8_t pageShift = 9, int32_t order = 0);
  ~TMemBtIdx() override;

  // An empty index: HeaderPages pages before the root, as a file keeps them.
  void Create(int32_t headerPages = 1);

  // Writes a page straight into the store (not through the tree).
  void PutPage(int32_t nodeNo, bool isBranch, int32_t prevNode, int32_t nextNode,
               int32_t firstChild, const std::vector<TTestEntry> &entries);
  // Builds a whole tree in the store from its leaves, grouping FanOut nodes
  // under each branch level by level, numbering pages from FirstPage on
  // (leaves first, left to right, then each level up); the root is the last
  // page. Then opens it: only the root is loaded. Returns the root's number.
  int32_t BuildTree(const std::vector<std::vector<TTestEntry>> &leaves, int32_t fanOut,
                    int32_t firstPage = 1);
  // Opens the tree stored in the pages: PageCount past the highest page,
  // KeyCount from the leaves, Root loaded from RootNo.
  void Open(int32_t rootNo);

  void ReadNode(void *buffer, int32_t nodeNo) override;
  void WriteNode(const void *buffer, int32_t nodeNo) override;

  // The stored copy of a page (what reached the store), empty when none.
  const std::vector<uint8_t> &StoredPage(int32_t nodeNo) const;
  // Key text of KeyLength bytes, zero-padded.
  std::string MakeKey(const std::string &text) const;

  int Reads = 0;
  int Writes = 0;
  std::vector<int32_t> WrittenPages;        // in the order written
  std::vector<int32_t> *WriteLog = nullptr; // also gets every page written
  int32_t FailReadOf = 0;                   // a read of this page raises EBtIdxError
  int32_t FailWriteOf = 0;                  // a write of this page raises EBtIdxError

private:
  std::map<int32_t, std::vector<uint8_t>> pages_;
};

// The byte comparison TMemBtIdx installs: memcmp of Len bytes, as -1/0/+1.
int32_t BytesKeyCompare(void *context, const void *a, const void *b, int32_t len);

} // namespace kestrin_test
