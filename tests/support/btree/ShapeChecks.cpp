// Every test of the engine and of what is built on it runs with the engine's
// shape checks on (the shipped library leaves them off): a node that breaks
// the tree's shape after a load, split, merge, borrow or pass raises at once.
#include "btree/BtIdxEngine.h"

namespace {
[[maybe_unused]] const bool shapeChecksOn = (kestrin::BtIdxShapeChecks = true);
} // namespace
