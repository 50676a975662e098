// The in-memory page store of the engine tests.
#include "support/btree/BtIdxMemStore.h"

#include <algorithm>
#include <cstring>

namespace kestrin_test {

using namespace kestrin;

// Holds index pages as byte vectors in a map keyed by page number, which the engine reaches
// through ReadNode and WriteNode. A test either starts an empty index with Create, or lays down
// pages with PutPage or BuildTree and then loads the root with Open. PutPage writes the map
// directly, so such pages appear in neither the write count nor the write logs. Keys compare as
// unsigned bytes, and memcmp's result is reduced to its sign.
int32_t BytesKeyCompare(void *, const void *a, const void *b, int32_t len) {
  const int c = std::memcmp(a, b, std::size_t(len));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TMemBtIdx::TMemBtIdx(int32_t keyLength, bool unique, uint8_t pageShift, int32_t order)
    : TBtIdxEngine() {
  SetKeyCompare(BytesKeyCompare, nullptr);
  Unique = unique;
  IndexName = "MEM";
  KeyLength = keyLength;
  // The slot is rounded up to a multiple of 4: a 10-byte key takes a 12-byte slot and, with its
  // 4-byte value, a 16-byte entry.
  KeySlotSize = (keyLength + 3) & ~3;
  EntrySize = KeySlotSize + 4;
  PageShift = pageShift;
  // Order is one more than the entries a page has room for, so a given order of 5 means at most 4
  // entries in a node.
  Order = (PageSize() - kBtIdxPageHeaderSize) / EntrySize + 1;
  if (order > 0 && order < Order)
    Order = order;
  // Half of Order rounded up, less one: Orders 5 and 6 both give 2, Order 4 gives 1.
  MinEntries = (Order + 1) / 2 - 1;
  KeyBuffer.assign(std::size_t(KeySlotSize) + 1, 0);
  EntryBuffer.assign(std::size_t(EntrySize) + 1, 0);
}

TMemBtIdx::~TMemBtIdx() {
  // The nodes go while this object can still take their pages.
  ReleaseAllNodesQuietly();
}

void TMemBtIdx::Create(int32_t headerPages) {
  PageCount = headerPages;
  Root = NewNode(0, 0);
  Modified = true;
}

// With KeyLength 4, "AB" gains two zero bytes and "ABCDE" becomes "ABCD", so texts that differ
// only past KeyLength give equal keys.
std::string TMemBtIdx::MakeKey(const std::string &text) const {
  std::string key = text.substr(0, std::size_t(KeyLength));
  key.resize(std::size_t(KeyLength), '\0');
  return key;
}

void TMemBtIdx::PutPage(int32_t nodeNo, bool isBranch, int32_t prevNode, int32_t nextNode,
                        int32_t firstChild, const std::vector<TTestEntry> &entries) {
  std::vector<uint8_t> page(std::size_t(PageSize()), 0);
  TBtIdxPage header{};
  header.EntryCount = uint16_t(entries.size());
  header.IsBranch = isBranch ? 1 : 0;
  header.PrevNode = prevNode;
  header.NextNode = nextNode;
  header.FirstChild = firstChild;
  std::memcpy(page.data(), &header, sizeof header);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    uint8_t *entry = page.data() + kBtIdxPageHeaderSize + i * std::size_t(EntrySize);
    // The value comes first and the key at byte 4. In a branch the value is the page number of the
    // child to the right of that key.
    std::memcpy(entry, &entries[i].Value, 4);
    const std::string key = MakeKey(entries[i].Key);
    std::memcpy(entry + 4, key.data(), key.size());
  }
  pages_[nodeNo] = std::move(page);
}

// FanOut must be at least 2, or a level would not shrink, and there must be at least one leaf.
// Five leaves with FanOut 2 from page 1 take pages 1 to 5, their branches 6 to 8, the next level 9
// and 10, and the root 11. Page 8 has the single child 5 and no separators.
int32_t TMemBtIdx::BuildTree(const std::vector<std::vector<TTestEntry>> &leaves, int32_t fanOut,
                             int32_t firstPage) {
  struct TBuilt {
    int32_t NodeNo;
    std::string LowKey;
  };
  int32_t nextPage = firstPage;
  std::vector<TBuilt> level;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const int32_t nodeNo = nextPage++;
    const int32_t prev = i > 0 ? nodeNo - 1 : 0;
    const int32_t next = i + 1 < leaves.size() ? nodeNo + 1 : 0;
    PutPage(nodeNo, false, prev, next, 0, leaves[i]);
    level.push_back({nodeNo, leaves[i].empty() ? std::string() : leaves[i][0].Key});
  }
  while (level.size() > 1) {
    std::vector<TBuilt> upper;
    const std::size_t groups = (level.size() + std::size_t(fanOut) - 1) / std::size_t(fanOut);
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t from = g * std::size_t(fanOut);
      const std::size_t to = std::min(level.size(), from + std::size_t(fanOut));
      std::vector<TTestEntry> separators;
      // The group's first child goes into FirstChild without a key, so a branch over k children
      // has k - 1 separators, each the lowest key below its child.
      for (std::size_t c = from + 1; c < to; ++c)
        separators.push_back({level[c].LowKey, level[c].NodeNo});
      const int32_t nodeNo = nextPage++;
      const int32_t prev = g > 0 ? nodeNo - 1 : 0;
      const int32_t next = g + 1 < groups ? nodeNo + 1 : 0;
      PutPage(nodeNo, true, prev, next, level[from].NodeNo, separators);
      upper.push_back({nodeNo, level[from].LowKey});
    }
    level = std::move(upper);
  }
  // The single node of the top level is the root; it has no neighbours.
  Open(level[0].NodeNo);
  return level[0].NodeNo;
}

void TMemBtIdx::Open(int32_t rootNo) {
  // PageCount must be set before the root is fetched, because ReadNode refuses page numbers from
  // PageCount on. The map is sorted, so its last element is the highest page.
  PageCount = pages_.empty() ? rootNo + 1 : pages_.rbegin()->first + 1;
  KeyCount = 0;
  for (const auto &page : pages_) {
    TBtIdxPage header;
    std::memcpy(&header, page.second.data(), sizeof header);
    // Branch entries are separators that repeat leaf keys, so counting them would make KeyCount
    // too high.
    if (!header.IsBranch && !header.IsDeleted)
      KeyCount += header.EntryCount;
  }
  Root = GetNode(rootNo, 0, 0);
  Modified = true;
}

void TMemBtIdx::ReadNode(void *buffer, int32_t nodeNo) {
  // Counted before the checks, so a refused read counts too, while WriteNode counts a write only
  // after its refusal check.
  ++Reads;
  if (nodeNo == FailReadOf)
    throw EBtIdxError("test: read refused");
  const auto page = pages_.find(nodeNo);
  // A page still in the map but at or past PageCount is refused just like one that was never
  // stored.
  if (nodeNo <= 0 || nodeNo >= PageCount || page == pages_.end())
    RaiseCorrupted("no page in the test store");
  std::memcpy(buffer, page->second.data(), page->second.size());
}

void TMemBtIdx::WriteNode(const void *buffer, int32_t nodeNo) {
  // Raised before anything changes: a refused write leaves the stored page, the counter and both
  // logs as they were.
  if (nodeNo == FailWriteOf)
    throw EBtIdxError("test: write refused");
  ++Writes;
  WrittenPages.push_back(nodeNo);
  if (WriteLog != nullptr)
    WriteLog->push_back(nodeNo);
  const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
  pages_[nodeNo].assign(bytes, bytes + PageSize());
}

const std::vector<uint8_t> &TMemBtIdx::StoredPage(int32_t nodeNo) const {
  // Gives the returned reference something lasting to refer to when the page is absent.
  static const std::vector<uint8_t> none;
  const auto page = pages_.find(nodeNo);
  return page == pages_.end() ? none : page->second;
}

} // namespace kestrin_test
