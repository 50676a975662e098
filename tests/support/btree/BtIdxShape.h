// The tree shape checker of the engine tests: walks a whole tree through its
// page store (a cached node's page where the cache holds one, else the page
// read with ReadNode, so the cache is never changed) and reports every rule
// that is broken. Any concrete index serves, the index file included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/BtIdxEngine.h"

namespace kestrin_test {

// Checks, and returns one line per fault (empty when the shape is right):
// - every node reached is a live page (not IsDeleted) below PageCount, reached
//   once; a leaf has FirstChild 0;
// - keys ascend within every node and across the leaves (strictly in a unique
//   index);
// - separator i of a branch is byte for byte the smallest key of child i's
//   subtree;
// - every node but the root holds MinEntries .. Order - 1 entries; a root
//   branch 1 .. Order - 1, a root leaf 0 .. Order - 1;
// - all leaves lie at one depth;
// - each level's PrevNode/NextNode chain runs through the level in key order,
//   0 at both ends; the root has neither;
// - KeyCount equals the number of leaf entries;
// - the cache holds only nodes of the tree, in ascending node number, the
//   root among them, and every cached node's ParentNo/ParentIndex are exact;
// - Current, when set, is a cached leaf of the tree, and the cursor is on an
//   entry whenever Current is set and Eof is clear.
std::string CheckTreeShape(kestrin::TBtIdxEngine &tree);

// The entries of the leaves in order, read as CheckTreeShape reads pages:
// each key as KeyLength bytes, with its value. The cursor is not moved.
struct TTreeEntry {
  std::string Key;
  int32_t Value;
};
std::vector<TTreeEntry> TreeEntries(kestrin::TBtIdxEngine &tree);

// Levels from the root down to the leaves (1 for a lone root leaf).
int TreeDepth(kestrin::TBtIdxEngine &tree);

} // namespace kestrin_test
