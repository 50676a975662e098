// The use-counted base object and T32bArray on the general allocator.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/VonkSys.h"
#include "support/foundation/Int32StackContract.h"

using namespace kestrin;

namespace {

struct GeneralStack {
  using Array = T32bArray;
  static const char *Name() { return "T32bArray"; }
};

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(General, Int32StackContract, GeneralStack);

TEST(SharedObject, DestructionCheckOfTheBaseClass) {
  auto *object = new TSharedObject;
  object->AddRef();
  object->AddRef();
  EXPECT_EQ(object->Release(), 1);
  std::string message;
  try {
    delete object;
  } catch (const EAssertionFailed &error) {
    message = error.Message();
  }
  EXPECT_EQ(message.rfind("对象[TSharedObject]还在使用，不能释对象 (VonkSys, line ", 0), 0u)
      << message;
}

// An object in use that goes while another exception unwinds the stack
// cannot raise a second one; the first exception reaches its handler.
TEST(SharedObject, DestructionWhileUnwindingLetsTheFirstExceptionThrough) {
  bool caught = false;
  try {
    T32bArray array(0);
    array.Push(1);
    array.AddRef();
    throw std::runtime_error("first");
  } catch (const std::runtime_error &error) {
    caught = std::string(error.what()) == "first";
  }
  EXPECT_TRUE(caught);
}
