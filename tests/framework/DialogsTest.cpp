// The system form of a save dialog's filter.
#include "framework/Dialogs.h"

#include <gtest/gtest.h>

using namespace kestrin;

TEST(SaveDialog, SystemFilterSplitsAtBarsAndKeepsDoubleByteCharacters) {
  struct Case {
    std::string filter;
    std::string expected;
  } cases[] = {
      {"文本文件(*.TXT)|*.TXT", std::string("文本文件(*.TXT)\0*.TXT\0\0", 23)},
      {"a|*.a|b|*.b", std::string("a\0*.a\0b\0*.b\0\0", 13)},
      {"", std::string("\0\0", 2)},
      // 0x81 0x7C is one character whose second byte is that of "|".
      {"\x81\x7C|*.x", std::string("\x81\x7C\0*.x\0\0", 8)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(SystemFilter(c.filter), c.expected) << c.filter;
}
