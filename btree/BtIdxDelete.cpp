// Deletion: removing the current entry, separator refresh, borrowing, merge
// and root collapse.
#include "btree/BTreeIDX.h"

#include "framework/Exceptions.h"

namespace kestrin {

void TCustomBTreeIDX::DeleteCurrent() {
  AssertionFailed("not built yet", "BTreeIDX", __LINE__);
}

void TCustomBTreeIDX::DeleteFromNode(TBtIdxNode *, int32_t) {
  AssertionFailed("not built yet", "BTreeIDX", __LINE__);
}

void TCustomBTreeIDX::RefreshSeparator(TBtIdxNode *) {
  AssertionFailed("not built yet", "BTreeIDX", __LINE__);
}

} // namespace kestrin
