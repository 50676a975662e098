// The heaps a loaded library has from its start: the private heap (the parent
// search's stacks) and the node heap (page buffers). Test executables do not
// run the library's start-up, so this environment starts whichever of them
// is missing and stops what it started.
#include <gtest/gtest.h>

#include "btree/BtIdxNodeHeap.h"
#include "win32file/VonkWinHeap.h"

namespace {

class TEngineHeaps : public ::testing::Environment {
public:
  void SetUp() override {
    if (kestrin::PrivateHeap() == nullptr) {
      kestrin::StartPrivateHeap();
      startedPrivate_ = true;
    }
    if (kestrin::NodeHeap() == nullptr) {
      kestrin::StartNodeHeap();
      startedNodes_ = true;
    }
  }
  void TearDown() override {
    if (startedNodes_)
      kestrin::StopNodeHeap();
    if (startedPrivate_)
      kestrin::StopPrivateHeap();
  }

private:
  bool startedPrivate_ = false;
  bool startedNodes_ = false;
};

const ::testing::Environment *const engineHeaps =
    ::testing::AddGlobalTestEnvironment(new TEngineHeaps);

} // namespace
