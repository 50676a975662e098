// The host-test helper's error guard: it hands back the parts of a Kestrin
// structured exception, and nothing when the call returns normally.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/host/KestrinHost.h"

using kestrin_test::CatchKestrinError;

TEST(CatchKestrinError, ReturnsTheErrorsPartsOrNothing) {
  static const char message[] = "打开文件错误\r\n错误号：2";
  const auto error = CatchKestrinError([] {
    const ULONG_PTR args[4] = {reinterpret_cast<ULONG_PTR>(message), sizeof message - 1,
                               reinterpret_cast<ULONG_PTR>("EWin32FileError"), 2};
    RaiseException(KESTRIN_EXCEPTION_CODE, EXCEPTION_NONCONTINUABLE, 4, args);
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::string(message), error->message);
  EXPECT_EQ("EWin32FileError", error->className);
  EXPECT_EQ(2u, error->errorCode);

  bool ran = false;
  EXPECT_FALSE(CatchKestrinError([&ran] { ran = true; }).has_value());
  EXPECT_TRUE(ran);
  // Guards nest, and the outer one still works after an inner one caught.
  const auto outer = CatchKestrinError([] {
    EXPECT_TRUE(CatchKestrinError([] { RaiseException(KESTRIN_EXCEPTION_CODE, 0, 0, nullptr); }));
    const ULONG_PTR args[4] = {0, 0, reinterpret_cast<ULONG_PTR>("EBtIdxError"), 0};
    RaiseException(KESTRIN_EXCEPTION_CODE, EXCEPTION_NONCONTINUABLE, 4, args);
  });
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ("EBtIdxError", outer->className);
}
