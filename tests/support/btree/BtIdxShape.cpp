// The tree shape checker: one walk of the whole tree, every rule checked.
#include "support/btree/BtIdxShape.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace kestrin_test {

using namespace kestrin;

namespace {

// A node's page as the checker sees it: the cached copy or the stored one.
class TPageReader {
public:
  explicit TPageReader(TBtIdxEngine &tree) : tree_(tree) {}

  // The page of NodeNo, or null when it cannot be read (Error says why).
  const uint8_t *Read(int32_t nodeNo, std::string &error) {
    if (TBtIdxNode *node = tree_.NodesMgr->FindNode(nodeNo))
      return node->PageBytes();
    // The lookup adds an empty vector for a number not met before, and empty means not loaded yet.
    // References into a std::map survive later insertions, so a page pointer handed out earlier
    // stays valid while more pages are read.
    auto &page = pages_[nodeNo];
    if (page.empty()) {
      page.assign(std::size_t(tree_.PageSize()), 0);
      try {
        tree_.ReadNode(page.data(), nodeNo);
      } catch (const std::exception &e) {
        // Without the erase the zero-filled buffer would pass for a loaded page at the next Read
        // of this number. The reference page dangles from here on.
        pages_.erase(nodeNo);
        error = e.what();
        return nullptr;
      }
    }
    return page.data();
  }

private:
  TBtIdxEngine &tree_;
  // Stored pages already read, kept for the reader's lifetime: CheckChains gets them again without
  // another ReadNode. A reader therefore must not be reused after the tree has changed.
  std::map<int32_t, std::vector<uint8_t>> pages_;
};

// Copies the header out with memcpy, so the page bytes need no particular alignment.
TBtIdxPage Header(const uint8_t *page) {
  TBtIdxPage header;
  std::memcpy(&header, page, sizeof header);
  return header;
}

// Entries count from 1 and follow the page header without gaps: with an EntrySize of 12, entry 3
// starts 24 bytes behind the header. Each entry is a 4-byte value followed by its key.
const uint8_t *EntryAt(TBtIdxEngine &tree, const uint8_t *page, int32_t i) {
  return page + kBtIdxPageHeaderSize + (i - 1) * tree.EntrySize;
}

// Index 0 has no entry of its own and stands for FirstChild, so a branch with 3 entries has the
// four children 0 .. 3.
int32_t ValueAt(TBtIdxEngine &tree, const uint8_t *page, int32_t i) {
  if (i == 0)
    return Header(page).FirstChild;
  int32_t value;
  std::memcpy(&value, EntryAt(tree, page, i), 4);
  return value;
}

// The length is given explicitly, so zero bytes inside a key are kept.
std::string KeyAt(TBtIdxEngine &tree, const uint8_t *page, int32_t i) {
  const uint8_t *key = EntryAt(tree, page, i) + 4;
  return std::string(reinterpret_cast<const char *>(key), std::size_t(tree.KeyLength));
}

std::string Printable(const std::string &key) {
  std::string text;
  // The bytes must be unsigned: a negative char would fail the range test and then print as a
  // sign-extended number, such as FFFFFF80 instead of 80.
  for (unsigned char c : key) {
    if (c >= 32 && c < 127) {
      text += char(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

// Visit goes first and records places, levels and entries; the other checks compare the chains,
// the cache and the cursor with those records. Nothing is reset between runs, so an object serves
// for one Run.
class TShapeWalk {
public:
  explicit TShapeWalk(TBtIdxEngine &tree) : tree_(tree), reader_(tree) {}

  void Run() {
    if (tree_.Root == nullptr) {
      Fault() << "no root";
      return;
    }
    // Parent number 0 marks the root, as real node numbers start at 1.
    Visit(tree_.Root->NodeNo, 0, 0, 0);
    // No level was recorded, so the root itself was out of range or unreadable and the remaining
    // checks have nothing to compare with.
    if (faults_ > 0 && levels_.empty())
      return;
    CheckLeafOrder();
    CheckChains();
    CheckCache();
    CheckCursor();
    if (leafEntries_ != tree_.KeyCount)
      Fault() << "KeyCount " << tree_.KeyCount << " but the leaves hold " << leafEntries_;
  }

  std::string Report() const { return out_.str(); }
  const std::vector<TTreeEntry> &Entries() const { return entries_; }
  int Depth() const { return int(levels_.size()); }

private:
  struct TPlace {
    int32_t ParentNo;
    int32_t ParentIndex;
  };

  // Starts a new fault and returns the stream for its text. The line break goes before every fault
  // but the first, so a report without faults is empty. Call it once per message.
  std::ostringstream &Fault() {
    ++faults_;
    if (faults_ > 1)
      out_ << '\n';
    return out_;
  }

  // Walks the subtree of NodeNo; returns its smallest key through LowKey
  // (empty when the subtree holds no key) and false when it cannot be read.
  bool Visit(int32_t nodeNo, int depth, int32_t parentNo, int32_t parentIndex,
             std::string *lowKey = nullptr) {
    if (nodeNo <= 0 || nodeNo >= tree_.PageCount) {
      Fault() << "node " << nodeNo << " (child " << parentIndex << " of " << parentNo
              << ") is outside 1 .. PageCount - 1 = " << tree_.PageCount - 1;
      return false;
    }
    // The place is recorded before descending, so a child link leading back to an ancestor ends
    // here instead of recursing forever. The first place found is the one kept.
    if (!places_.emplace(nodeNo, TPlace{parentNo, parentIndex}).second) {
      Fault() << "node " << nodeNo << " is reached twice";
      return false;
    }
    std::string error;
    const uint8_t *page = reader_.Read(nodeNo, error);
    if (page == nullptr) {
      Fault() << "node " << nodeNo << " cannot be read: " << error;
      return false;
    }
    const TBtIdxPage header = Header(page);
    const int32_t count = header.EntryCount;
    const bool isRoot = parentNo == 0;
    // A parent is recorded before its children, so depth is at most one past the last level.
    // Children are visited from left to right, which leaves each level in key order, as
    // CheckChains needs.
    if (levels_.size() <= std::size_t(depth))
      levels_.resize(std::size_t(depth) + 1);
    levels_[std::size_t(depth)].push_back(nodeNo);
    if (header.IsDeleted)
      Fault() << "node " << nodeNo << " is marked deleted";
    if (count > tree_.Order - 1)
      Fault() << "node " << nodeNo << " holds " << count
              << " entries, more than Order - 1 = " << tree_.Order - 1;
    if (isRoot && header.IsBranch && count < 1)
      Fault() << "root branch " << nodeNo << " has no entries";
    if (!isRoot && count < tree_.MinEntries)
      Fault() << "node " << nodeNo << " holds " << count
              << " entries, fewer than MinEntries = " << tree_.MinEntries;
    if (isRoot && (header.PrevNode != 0 || header.NextNode != 0))
      Fault() << "root " << nodeNo << " has neighbours " << header.PrevNode << "/"
              << header.NextNode;
    for (int32_t i = 2; i <= count; ++i) {
      const int32_t c =
          tree_.CompareKeys(KeyAt(tree_, page, i - 1).data(), KeyAt(tree_, page, i).data());
      if (c > 0 || (c == 0 && tree_.Unique))
        Fault() << "node " << nodeNo << ": key " << i - 1 << " \""
                << Printable(KeyAt(tree_, page, i - 1)) << "\" does not sort before key " << i
                << " \"" << Printable(KeyAt(tree_, page, i)) << "\"";
    }

    if (!header.IsBranch) {
      if (header.FirstChild != 0)
        Fault() << "leaf " << nodeNo << " has FirstChild " << header.FirstChild;
      // The first leaf reached sets the depth that all later leaves are measured against.
      if (leafDepth_ < 0)
        leafDepth_ = depth;
      else if (leafDepth_ != depth)
        Fault() << "leaf " << nodeNo << " at depth " << depth << ", other leaves at " << leafDepth_;
      for (int32_t i = 1; i <= count; ++i)
        entries_.push_back({KeyAt(tree_, page, i), ValueAt(tree_, page, i)});
      leafEntries_ += count;
      if (lowKey != nullptr)
        *lowKey = count > 0 ? KeyAt(tree_, page, 1) : std::string();
      return true;
    }

    // The page may be a cached buffer that a later read does not touch, but
    // keep what is needed of it before descending.
    std::vector<int32_t> children;
    // Slot 0 is an empty filler, so that separator i and child i share an index.
    std::vector<std::string> separators;
    for (int32_t i = 0; i <= count; ++i) {
      children.push_back(ValueAt(tree_, page, i));
      separators.push_back(i == 0 ? std::string() : KeyAt(tree_, page, i));
    }
    for (int32_t i = 0; i <= count; ++i) {
      std::string childLow;
      // An unreadable child costs only its own separator check; its siblings are still walked.
      if (!Visit(children[std::size_t(i)], depth + 1, nodeNo, i, &childLow))
        continue;
      // The smallest key rises through the leftmost children. If child 0 fails, lowKey stays
      // empty, and a separator further up that should equal it is reported as well.
      if (i == 0 && lowKey != nullptr)
        *lowKey = childLow;
      // Compared as bytes, not with CompareKeys, so a separator that merely sorts equal is still a
      // fault. With leaves 10, 20 and 30, 40 under one branch, separator 1 must be 30.
      if (i > 0 && childLow != separators[std::size_t(i)])
        Fault() << "branch " << nodeNo << ": separator " << i << " \""
                << Printable(separators[std::size_t(i)]) << "\" is not the smallest key of child "
                << children[std::size_t(i)] << " \"" << Printable(childLow) << "\"";
    }
    return true;
  }

  // Visit compares keys only within a node; this also covers the step from one leaf's last key to
  // the next leaf's first. Positions here count from 0 over all leaves.
  void CheckLeafOrder() {
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      const int32_t c = tree_.CompareKeys(entries_[i - 1].Key.data(), entries_[i].Key.data());
      if (c > 0 || (c == 0 && tree_.Unique))
        Fault() << "leaf entries " << i - 1 << " \"" << Printable(entries_[i - 1].Key) << "\" and "
                << i << " \"" << Printable(entries_[i].Key) << "\" are out of order";
    }
  }

  // For a level of nodes 5, 9, 7, node 9 must link back to 5 and on to 7, and the outer links must
  // be 0. A node Visit could not read is missing from its level, so its neighbours are reported
  // too.
  void CheckChains() {
    std::string error;
    for (std::size_t d = 0; d < levels_.size(); ++d) {
      const std::vector<int32_t> &level = levels_[d];
      for (std::size_t j = 0; j < level.size(); ++j) {
        const uint8_t *page = reader_.Read(level[j], error);
        if (page == nullptr)
          continue;
        const TBtIdxPage header = Header(page);
        const int32_t prev = j > 0 ? level[j - 1] : 0;
        const int32_t next = j + 1 < level.size() ? level[j + 1] : 0;
        if (header.PrevNode != prev || header.NextNode != next)
          Fault() << "level " << d << ": node " << level[j] << " links " << header.PrevNode
                  << " <- -> " << header.NextNode << ", expected " << prev << " <- -> " << next;
      }
    }
  }

  void CheckCache() {
    TCustomBtIdxNodesMgr &cache = *tree_.NodesMgr;
    if (cache.FindNode(tree_.Root->NodeNo) != tree_.Root)
      Fault() << "the root " << tree_.Root->NodeNo << " is not the cached node of its number";
    // Starting at 0 and requiring a strict rise also catches a node cached twice and a number
    // below 1.
    int32_t last = 0;
    for (int32_t i = 0; i < cache.GetCount(); ++i) {
      TBtIdxNode *node = cache.GetItem(i);
      if (node->NodeNo <= last)
        Fault() << "cache position " << i << " holds node " << node->NodeNo << " after node "
                << last;
      last = node->NodeNo;
      const auto place = places_.find(node->NodeNo);
      if (place == places_.end()) {
        Fault() << "cached node " << node->NodeNo << " is not in the tree";
        continue;
      }
      // The root must have ParentNo 0, but its ParentIndex is not compared.
      if (node->ParentNo != place->second.ParentNo ||
          (place->second.ParentNo != 0 && node->ParentIndex != place->second.ParentIndex))
        Fault() << "cached node " << node->NodeNo << " has parent hints " << node->ParentNo << "/"
                << node->ParentIndex << ", its place is " << place->second.ParentNo << "/"
                << place->second.ParentIndex;
    }
  }

  void CheckCursor() {
    TBtIdxNode *current = tree_.Cursor.Current;
    if (current == nullptr)
      return;
    // Compares pointers, not numbers: another node object with the same number does not count as
    // cached.
    if (tree_.NodesMgr->FindNode(current->NodeNo) != current) {
      Fault() << "Current (node " << current->NodeNo << ") is not cached";
      return;
    }
    if (places_.find(current->NodeNo) == places_.end())
      Fault() << "Current (node " << current->NodeNo << ") is not in the tree";
    if (current->IsBranch())
      Fault() << "Current (node " << current->NodeNo << ") is a branch node";
    // Once Eof is set, CurIndex may hold anything.
    if (!tree_.Cursor.Eof && !tree_.OnEntry())
      Fault() << "Eof is clear but CurIndex " << tree_.Cursor.CurIndex << " is outside 1 .. "
              << current->EntryCount() << " of node " << current->NodeNo;
  }

  TBtIdxEngine &tree_;
  TPageReader reader_;
  std::ostringstream out_;
  int faults_ = 0;
  std::map<int32_t, TPlace> places_;
  std::vector<std::vector<int32_t>> levels_;
  std::vector<TTreeEntry> entries_;
  // -1 until a leaf is reached, since 0 is the depth of a lone root leaf.
  int leafDepth_ = -1;
  int32_t leafEntries_ = 0;
};

} // namespace

std::string CheckTreeShape(TBtIdxEngine &tree) {
  TShapeWalk walk(tree);
  walk.Run();
  return walk.Report();
}

// Faults are dropped here: on a damaged tree the result holds just the leaves that could be
// reached, so call CheckTreeShape to learn of damage.
std::vector<TTreeEntry> TreeEntries(TBtIdxEngine &tree) {
  TShapeWalk walk(tree);
  walk.Run();
  return walk.Entries();
}

// Gives 0 when there is no root or its page cannot be read.
int TreeDepth(TBtIdxEngine &tree) {
  TShapeWalk walk(tree);
  walk.Run();
  return walk.Depth();
}

} // namespace kestrin_test
