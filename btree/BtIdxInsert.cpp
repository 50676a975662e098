// Insertion: key placement, redistribution to siblings, node and root split.
#include "btree/BTreeIDX.h"

#include "framework/Exceptions.h"

namespace kestrin {

void TCustomBTreeIDX::Insert(const std::string &, int32_t) {
  AssertionFailed("not built yet", "BTreeIDX", __LINE__);
}

void TCustomBTreeIDX::InsertKey(const void *, int32_t) {
  AssertionFailed("not built yet", "BTreeIDX", __LINE__);
}

void TCustomBTreeIDX::InsertUniqueKey(const void *, int32_t) {
  AssertionFailed("not built yet", "BTreeIDX", __LINE__);
}

void TCustomBTreeIDX::InsertIntoNode(TBtIdxNode *, int32_t) {
  AssertionFailed("not built yet", "BTreeIDX", __LINE__);
}

} // namespace kestrin
