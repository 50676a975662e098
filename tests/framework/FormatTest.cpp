// Format and the assertion texts.
#include <gtest/gtest.h>

#include "framework/Exceptions.h"
#include "framework/Format.h"

using namespace kestrin;

TEST(Format, SubstitutesTextsAndNumbersInOrder) {
  EXPECT_EQ("打开文件 C:\\a.log 错误", Format("打开文件 %s 错误", {"C:\\a.log"}));
  // The arguments are used up from left to right, -5 then "y"; "%%" takes none and leaves one
  // percent sign.
  EXPECT_EQ("x -5 y 100%", Format("x %d %s 100%%", {-5, "y"}));
  EXPECT_EQ("", Format("", {}));
}

TEST(Format, RefusesAMissingOrMismatchedArgument) {
  EXPECT_THROW(Format("%s", {}), EAssertionFailed);
  EXPECT_THROW(Format("%d", {"text"}), EAssertionFailed);
}

TEST(Assert, NamesTextModuleAndLine) {
  try {
    // Without a fourth argument the text falls back to "Assertion failure". Module and line are
    // printed as the caller passes them, not taken from this source file.
    Assert(false, "VonkSys", 301);
    FAIL();
  } catch (const EAssertionFailed &e) {
    EXPECT_EQ("Assertion failure (VonkSys, line 301)", e.Message());
    EXPECT_STREQ("EAssertionFailed", e.ClassName());
  }
  try {
    Assert(false, "Arrays\\SparseDataArray", 7, "Bad count");
    FAIL();
  } catch (const EAssertionFailed &e) {
    EXPECT_EQ("Bad count (Arrays\\SparseDataArray, line 7)", e.Message());
  }
  EXPECT_NO_THROW(Assert(true, "VonkSys", 1));
}

TEST(Exception, GbkLiteralsAreGbkBytes) {
  const std::string text = "内存使用正常！";
  // Seven characters of two bytes each. Were the literals compiled as UTF-8, the text would have
  // 21 bytes and this comparison would fail.
  const std::string expected = "\xC4\xDA\xB4\xE6\xCA\xB9\xD3\xC3\xD5\xFD\xB3\xA3\xA3\xA1";
  EXPECT_EQ(expected, text);
  EXPECT_EQ("Out of memory", EOutOfMemory().Message());
}
