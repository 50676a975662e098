// The private heap for the test executables of the file layer and every
// layer above it: the library's DllMain creates it at load, a test
// executable has no DllMain, so this environment creates it before the first
// test, unless another environment already has, and destroys what it created
// after the last.
#include <gtest/gtest.h>

#include "win32file/VonkWinHeap.h"

namespace {

class PrivateHeapEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (kestrin::PrivateHeap() == nullptr) {
      kestrin::StartPrivateHeap();
      started_ = true;
    }
  }
  void TearDown() override {
    if (started_)
      kestrin::StopPrivateHeap();
  }

private:
  bool started_ = false;
};

const ::testing::Environment *const privateHeapEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateHeapEnvironment);

} // namespace
