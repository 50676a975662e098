// The private heap for the test executables of the file layer and every
// layer above it: the library's DllMain creates it at load, a test
// executable has no DllMain, so this environment creates it before the first
// test and destroys it after the last.
#include <gtest/gtest.h>

#include "win32file/VonkWinHeap.h"

namespace {

class PrivateHeapEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (kestrin::PrivateHeap() == nullptr)
      kestrin::StartPrivateHeap();
  }
  void TearDown() override { kestrin::StopPrivateHeap(); }
};

const ::testing::Environment *const privateHeapEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateHeapEnvironment);

} // namespace
