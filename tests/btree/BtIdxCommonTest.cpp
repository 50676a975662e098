// The B-tree engine's common definitions: the error raisers and their texts,
// the string key comparers and the geometry of a new index.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "btree/BtIdxCommon.h"

using namespace kestrin;

namespace {

// A key of Len bytes: Text, then zero bytes.
std::string Key(const std::string &text, std::size_t len = 8) {
  std::string key = text;
  key.resize(len, '\0');
  return key;
}

int32_t Sign(int32_t value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

} // namespace

TEST(BtIdxErrors, RaisersGiveTheirTexts) {
  struct Case {
    const char *what;
    std::function<void()> raise;
    const char *message;
  };
  const Case cases[] = {
      {"duplicate key", [] { RaiseDuplicateKey(); }, "键值不能重复"},
      {"read-only", [] { RaiseReadOnly(); }, "索引文件为只读模式，不能执行该操作"},
      {"corrupted, no detail", [] { RaiseCorrupted(""); }, "索引文件被严重破坏，无法恢复"},
      {"corrupted, default detail", [] { RaiseCorrupted(); }, "索引文件被严重破坏，无法恢复"},
      {"corrupted, no parent", [] { RaiseCorrupted(kBtIdxNoParentText); },
       "索引文件被严重破坏，无法恢复：找不到父节点"},
      {"corrupted, no node", [] { RaiseCorrupted("找不到索引接点 7"); },
       "索引文件被严重破坏，无法恢复：找不到索引接点 7"},
  };
  for (const Case &c : cases) {
    std::string message, className;
    try {
      c.raise();
    } catch (const Exception &error) {
      message = error.Message();
      className = error.ClassName();
    }
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(className, "EBtIdxError") << c.what;
  }
  // The full-width colon is the two GBK bytes A3 BA.
  EXPECT_EQ(std::string("：").size(), 2u);
}

TEST(KeyComparers, KeyStrLenStopsAtZeroOrMax) {
  struct Case {
    std::string bytes;
    int32_t max;
    int32_t length;
  };
  const Case cases[] = {
      {Key("ABC"), 8, 3}, {"ABCDEFGH", 8, 8},  {"ABCDEFGHIJ", 4, 4},           {Key(""), 8, 0},
      {Key("A"), 1, 1},   {Key("中文"), 8, 4}, {std::string("AB\0D", 4), 4, 2}};
  for (const Case &c : cases)
    EXPECT_EQ(KeyStrLen(c.bytes.data(), c.max), c.length) << c.bytes.c_str() << " max " << c.max;
}

// Comparison ends at the first zero byte of each key: what follows it, and
// bytes past Len, play no part.
TEST(KeyComparers, ComparisonStopsAtTheFirstZeroByte) {
  const std::string padded = Key("ABC");
  const std::string trailing = std::string("ABC\0WXYZ", 8);
  EXPECT_EQ(CompareKeyStr(padded.data(), trailing.data(), 8), 0);
  EXPECT_EQ(CompareKeyText(padded.data(), trailing.data(), 8), 0);
  const std::string longA = "ABCDEFGH1", longB = "ABCDEFGH2";
  EXPECT_EQ(CompareKeyStr(longA.data(), longB.data(), 8), 0);
  EXPECT_LT(CompareKeyStr(longA.data(), longB.data(), 9), 0);
  EXPECT_EQ(CompareKeyText(Key("").data(), Key("").data(), 8), 0);
  EXPECT_LT(CompareKeyText(Key("").data(), Key("A").data(), 8), 0);
}

// The locale's rules, not byte order: case is a lesser difference than the
// letters (a byte comparison puts every capital before every small letter).
TEST(KeyComparers, CaseRules) {
  struct Case {
    const char *a;
    const char *b;
    int32_t withCase; // sign of CompareKeyStr
    int32_t noCase;   // sign of CompareKeyText
  };
  const Case cases[] = {
      {"abc", "ABC", 0, 0}, // withCase: non-zero, checked below
      {"abc", "ABD", -1, -1}, {"ABD", "abc", 1, 1},           {"ABC", "abd", -1, -1},
      {"abc", "abc", 0, 0},   {"0040A0F0", "0040a0f0", 0, 0},
  };
  for (const Case &c : cases) {
    const std::string a = Key(c.a), b = Key(c.b);
    EXPECT_EQ(Sign(CompareKeyText(a.data(), b.data(), 8)), c.noCase) << c.a << " " << c.b;
    EXPECT_EQ(Sign(CompareKeyText(b.data(), a.data(), 8)), -c.noCase) << c.b << " " << c.a;
    if (std::strcmp(c.a, c.b) != 0 && c.withCase == 0) {
      const int32_t r = CompareKeyStr(a.data(), b.data(), 8);
      EXPECT_NE(r, 0) << c.a << " " << c.b;
      EXPECT_EQ(CompareKeyStr(b.data(), a.data(), 8), -r) << c.b << " " << c.a;
    } else {
      EXPECT_EQ(Sign(CompareKeyStr(a.data(), b.data(), 8)), c.withCase) << c.a << " " << c.b;
    }
  }
}

// The system's keys are eight hexadecimal characters; in a locale that
// orders them by the digits' values (most do, and the one the tests run in)
// the case-insensitive comparison is an ordinary case-insensitive byte order.
TEST(KeyComparers, HexKeysOrderAsCaseInsensitiveBytes) {
  if (!LocaleOrdersHexKeysByValue(kUserDefaultLocale))
    GTEST_SKIP() << "the user's locale collates some pairs of digits as one letter";
  std::mt19937 random(4);
  const char digits[] = "0123456789ABCDEFabcdef";
  auto hexKey = [&] {
    std::string key(8, '0');
    for (char &ch : key)
      ch = digits[random() % 22];
    return key;
  };
  auto upper = [](std::string key) {
    for (char &ch : key)
      if (ch >= 'a' && ch <= 'f')
        ch = static_cast<char>(ch - 'a' + 'A');
    return key;
  };
  for (int i = 0; i < 500; ++i) {
    const std::string a = hexKey(), b = (i % 5 == 0) ? upper(a) : hexKey();
    EXPECT_EQ(Sign(CompareKeyText(a.data(), b.data(), 8)), Sign(upper(a).compare(upper(b))))
        << a << " " << b;
  }
}

namespace {

// The locale the reference collation below asks; a function pointer cannot
// carry it.
uint32_t referenceLocale = kUserDefaultLocale;

int CollateInReferenceLocale(uint32_t flags, const char *a, int lengthA, const char *b,
                             int lengthB) {
  return CompareStringA(referenceLocale, flags, a, lengthA, b, lengthB);
}

} // namespace

// Hexadecimal keys skip the system's collation only where the locale orders
// them by the digits' values; in every locale the comparer's answer must be
// the locale's, for every pair of digits at the ends and inside a key, for
// random keys heavy in the letters that some locales join (AA, DD, FF), and
// for keys that are no addresses.
TEST(KeyComparers, EveryLocaleGetsItsOwnAnswer) {
  struct Case {
    uint32_t locale;
    bool byValue; // the digits' shortcut holds there
  };
  const Case cases[] = {
      {0x0406, false}, // Danish: AA is one letter after Z
      {0x0414, false}, // Norwegian Bokmål
      {0x0814, false}, // Norwegian Nynorsk
      {0x046F, false}, // Greenlandic
      {0x0452, false}, // Welsh: DD and FF
      {0x0475, false}, // Hawaiian: vowels first
      {0x0804, true},  // Chinese (PRC)
      {0x0409, true},  // English (US)
      {0x041F, true},  // Turkish
      {0x040E, true},  // Hungarian: CS, DZ, GY ... hold no pair of digits
      {0x0405, true},  // Czech: CH
      {0x042A, true},  // Vietnamese
      {kUserDefaultLocale, LocaleOrdersHexKeysByValue(kUserDefaultLocale)},
  };
  const std::string digits = "0123456789ABCDEFabcdef";
  std::vector<std::string> keys;
  for (char x : digits)
    for (char y : digits) {
      keys.push_back(std::string("0000A1B") + x);
      keys.push_back(std::string(1, x) + "0000A1" + y);
      keys.push_back(std::string("0A") + x + y + "D0F0");
    }
  std::mt19937 random(9);
  const std::string heavy = "0123456789ABCDEFabcdefAADDFFaadf";
  for (int i = 0; i < 300; ++i) {
    std::string key(8, '0');
    for (char &ch : key)
      ch = heavy[random() % heavy.size()];
    keys.push_back(key);
  }
  for (const char *other : {"AAZ00000", "DDG00000", "FFG0", "LL000000", "ZZZZZZZZ", "AA", ""})
    keys.push_back(Key(other));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(LocaleOrdersHexKeysByValue(c.locale), c.byValue);
    TStrKeyComper comper;
    comper.UseLocale(c.locale);
    EXPECT_EQ(comper.Locale, c.locale);
    EXPECT_EQ(comper.HexKeysByValue != 0, c.byValue);
    referenceLocale = c.locale;
    for (const std::string &a : keys)
      for (size_t j = 0; j < keys.size(); j += 17) {
        const std::string &b = keys[j];
        ASSERT_EQ(
            Sign(StrKeyCompare(&comper, a.data(), b.data(), 8)),
            Sign(CompareKeysWith(CollateInReferenceLocale, NORM_IGNORECASE, a.data(), b.data(), 8)))
            << a << " " << b;
      }
    comper.CaseSensitive = 1;
    for (size_t i = 0; i < keys.size(); i += 5)
      ASSERT_EQ(StrKeyCompare(&comper, keys[i].data(), keys[(i * 31) % keys.size()].data(), 8),
                CompareKeysWith(CollateInReferenceLocale, 0, keys[i].data(),
                                keys[(i * 31) % keys.size()].data(), 8))
          << keys[i];
  }
  // The free comparers follow the user's default locale.
  referenceLocale = kUserDefaultLocale;
  for (const std::string &a : keys)
    for (size_t j = 0; j < keys.size(); j += 11)
      ASSERT_EQ(Sign(CompareKeyText(a.data(), keys[j].data(), 8)),
                Sign(CompareKeysWith(CollateInReferenceLocale, NORM_IGNORECASE, a.data(),
                                     keys[j].data(), 8)))
          << a << " " << keys[j];
}

namespace {

// A collation that ignores '-' and otherwise orders bytes, or always fails;
// it stands in for a locale with ignorable characters, which Wine lacks.
int IgnoreHyphens(uint32_t, const char *a, int lengthA, const char *b, int lengthB) {
  std::string x, y;
  for (int i = 0; i < lengthA; ++i)
    if (a[i] != '-')
      x += a[i];
  for (int i = 0; i < lengthB; ++i)
    if (b[i] != '-')
      y += b[i];
  return x < y ? CSTR_LESS_THAN : x == y ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

int Fails(uint32_t, const char *, int, const char *, int) { return 0; }

} // namespace

// Keys the collation calls equal are ordered shorter first, so only keys of
// equal length compare equal; a failed collation reads as less.
TEST(KeyComparers, LengthBreaksCollationTies) {
  struct Case {
    const char *a;
    const char *b;
    int32_t result;
  };
  const Case cases[] = {
      {"ab", "a-b", -1}, {"a-b", "ab", 1}, {"a-b", "ab-", 0}, {"ab", "ac", -1}, {"a--c", "ab", 1}};
  for (uint32_t flags : {0u, static_cast<uint32_t>(NORM_IGNORECASE)})
    for (const Case &c : cases)
      EXPECT_EQ(CompareKeysWith(IgnoreHyphens, flags, Key(c.a).data(), Key(c.b).data(), 8),
                c.result)
          << c.a << " " << c.b;
  EXPECT_EQ(CompareKeysWith(Fails, 0, Key("a").data(), Key("a").data(), 8), -2);
}

TEST(KeyComparers, StrKeyCompareFollowsTheComper) {
  struct Case {
    uint8_t descending;
    uint8_t caseSensitive;
    const char *a;
    const char *b;
    int32_t result;
  };
  const Case cases[] = {
      {0, 0, "A", "B", -1},     {1, 0, "A", "B", 1},     {1, 1, "A", "B", 1},
      {0, 1, "A", "B", -1},     {1, 0, "A", "A", 0},     {1, 1, "ABC", "ABC", 0},
      {0, 0, "abc", "ABC", 0},  {1, 0, "abc", "ABC", 0}, {0, 1, "abc", "ABC", 2},
      {1, 1, "abc", "ABC", -2},
  };
  const std::string abc = Key("abc"), ABC = Key("ABC");
  const int32_t caseOrder = CompareKeyStr(abc.data(), ABC.data(), 8);
  ASSERT_NE(caseOrder, 0);
  for (const Case &c : cases) {
    TStrKeyComper comper;
    comper.Descending = c.descending;
    comper.CaseSensitive = c.caseSensitive;
    // 2 and -2 stand for the locale's case order of abc and ABC, and its reverse.
    const int32_t expected = c.result == 2 ? caseOrder : c.result == -2 ? -caseOrder : c.result;
    EXPECT_EQ(StrKeyCompare(&comper, Key(c.a).data(), Key(c.b).data(), 8), expected)
        << int(c.descending) << int(c.caseSensitive) << " " << c.a << " " << c.b;
  }
  TStrKeyComper fresh;
  EXPECT_EQ(fresh.Descending, 0);
  EXPECT_EQ(fresh.CaseSensitive, 0);
  const TKeyCompareFunc installed = StrKeyCompare;
  EXPECT_LT(installed(&fresh, Key("A").data(), Key("b").data(), 8), 0);
}

// The decoder gives a number exactly to the keys of hexadecimal digits, and
// only where the comper's own answer for them is the digits' order; for
// every pair of keys that both have one, the numbers compare as StrKeyCompare
// does, in every setting of the comper.
TEST(KeyComparers, StrKeyDecodeAgreesWithTheComparison) {
  struct Spelling {
    const char *text;
    int32_t len;
    bool digits; // Len hexadecimal digits
    uint32_t value;
  };
  const Spelling spellings[] = {
      {"0000001F", 8, true, 0x1F},
      {"0000001f", 8, true, 0x1F},
      {"deadBEEF", 8, true, 0xDEADBEEF},
      {"FFFFFFFF", 8, true, 0xFFFFFFFF},
      {"00000000", 8, true, 0},
      {"7FFFFFFF", 8, true, 0x7FFFFFFF},
      {"80000000", 8, true, 0x80000000},
      {"0000001G", 8, false, 0},
      {"0000 01F", 8, false, 0},
      {"0000001", 8, false, 0}, // a zero byte ends it
      {"\xB5\xD8\xD6\xB7"
       "AAAA",
       8, false, 0},
      {"ABCD", 4, true, 0xABCD},
      {"123456789", 9, false, 0},
      {"", 0, true, 0},
  };
  // Every byte at every place of an eight-byte key: a number exactly when it
  // is a hexadecimal digit, with the digit's value at that place.
  {
    const char kDigits[] = "0123456789abcdef";
    TStrKeyComper comper;
    comper.UseLocale(kUserDefaultLocale);
    comper.HexKeysByValue = true;
    for (int place = 0; place < 8; ++place)
      for (int byte = 0; byte < 256; ++byte) {
        std::string key = "00000000";
        key[std::size_t(place)] = static_cast<char>(byte);
        const char *digit = byte == 0 ? nullptr : std::strchr(kDigits, std::tolower(byte));
        uint32_t number = 0xDEAD;
        EXPECT_EQ(StrKeyDecode(&comper, key.data(), 8, number), digit != nullptr)
            << place << " " << byte;
        if (digit != nullptr) {
          EXPECT_EQ(number, uint32_t(digit - kDigits) << (4 * (7 - place))) << place << " " << byte;
        }
      }
  }
  struct Setting {
    bool descending, caseSensitive, byValue;
  };
  const Setting settings[] = {
      {false, false, true}, {true, false, true}, {false, true, true}, {false, false, false}};
  for (const Setting &setting : settings) {
    TStrKeyComper comper;
    comper.Descending = setting.descending;
    comper.CaseSensitive = setting.caseSensitive;
    comper.UseLocale(kUserDefaultLocale);
    if (!setting.byValue)
      comper.HexKeysByValue = false;
    const bool numbers = comper.HexKeysByValue && !setting.caseSensitive;
    for (const Spelling &a : spellings) {
      const std::string keyA = Key(a.text, std::size_t(a.len));
      uint32_t numberA = 0;
      const bool hasA = StrKeyDecode(&comper, keyA.data(), a.len, numberA);
      EXPECT_EQ(hasA, numbers && a.digits) << a.text;
      if (hasA) {
        EXPECT_EQ(numberA, setting.descending ? ~a.value : a.value) << a.text;
      }
      for (const Spelling &b : spellings) {
        const std::string keyB = Key(b.text, std::size_t(b.len));
        uint32_t numberB = 0;
        if (a.len != b.len || !hasA || !StrKeyDecode(&comper, keyB.data(), b.len, numberB))
          continue;
        const int32_t byNumber = numberA < numberB ? -1 : numberA > numberB ? 1 : 0;
        EXPECT_EQ(byNumber, Sign(StrKeyCompare(&comper, keyA.data(), keyB.data(), a.len)))
            << a.text << " " << b.text << " descending " << setting.descending;
      }
    }
  }
}

namespace {

struct Layout {
  int32_t keySlotSize;
  int32_t entrySize;
  int pageShift;
  int32_t order;
};

Layout CalcLayout(int32_t keyLength, uint32_t expectedCount) {
  Layout layout{};
  uint8_t pageShift = 0;
  layout.order =
      CalcKeyLayout(keyLength, expectedCount, layout.keySlotSize, layout.entrySize, pageShift);
  layout.pageShift = pageShift;
  return layout;
}

} // namespace

// The worked values, then the page-size boundaries: a need of exactly 512
// bytes keeps the smallest page, the next possible need above it doubles it;
// a need that is an exact power of two keeps that power.
TEST(CalcKeyLayout, WorkedValuesAndBoundaries) {
  struct Case {
    int32_t keyLength;
    uint32_t expectedCount;
    int32_t keySlotSize;
    int32_t entrySize;
    int pageShift;
    int32_t order;
    const char *why;
  };
  const Case cases[] = {
      {8, 10000, 8, 12, 9, 41, "m 28, need 356"},
      {8, 0, 8, 12, 9, 41, "a count below 10000 counts as 10000"},
      {8, 9999, 8, 12, 9, 41, "a count below 10000 counts as 10000"},
      {16, 10000, 16, 20, 10, 50, "m 28, need 572"},
      {32, 10000, 32, 36, 10, 28, "m 28, need 1004"},
      {100, 1, 100, 104, 12, 40, "m 28, need 2840"},
      {12, 14000, 12, 16, 9, 31, "m 31, need exactly 512"},
      {8, 32000, 8, 12, 9, 41, "m 41, need exactly 512"},
      {8, 35000, 8, 12, 10, 83, "m 42, need 524"},
      {12, 118000, 12, 16, 10, 63, "m 63, need exactly 1024"},
      {12, 124000, 12, 16, 11, 127, "m 64, need 1040"},
      {28, 124000, 28, 32, 11, 64, "m 64, need exactly 2048"},
      {28, 990000, 28, 32, 12, 128, "m 128, need exactly 4096"},
      {25, 990000, 28, 32, 12, 128, "the slot rounds up to a multiple of 4"},
      {28, 1020000, 28, 32, 13, 256, "m 129, need 4128"},
      {1, 4000000000u, 4, 8, 14, 2045, "m 2033, need 16288"},
      {255, 4000000000u, 256, 260, 20, 4033, "m 2033, need 528352"},
  };
  for (const Case &c : cases) {
    const Layout layout = CalcLayout(c.keyLength, c.expectedCount);
    EXPECT_EQ(layout.keySlotSize, c.keySlotSize) << c.why;
    EXPECT_EQ(layout.entrySize, c.entrySize) << c.why;
    EXPECT_EQ(layout.pageShift, c.pageShift) << c.why;
    EXPECT_EQ(layout.order, c.order) << c.why;
  }
}

// Over the whole range of counts and key lengths every layout is consistent:
// a page of at least 512 bytes holds exactly Order - 1 entries behind its
// header, they are at least the m - 1 entries asked for, and a page of half
// the size would not hold them (unless the page is the smallest).
TEST(CalcKeyLayout, EveryLayoutIsConsistent) {
  std::vector<uint32_t> counts;
  for (double n = 10000; n <= 4000000000.0; n *= 1.37)
    counts.push_back(static_cast<uint32_t>(n));
  counts.push_back(4000000000u);
  counts.push_back(4294967295u);
  for (uint32_t count : counts) {
    const int64_t m = std::llround(std::cbrt(2.1 * count) + 0.1);
    int previousShift = 0;
    for (int32_t keyLength = 1; keyLength <= 255; ++keyLength) {
      const Layout layout = CalcLayout(keyLength, count);
      const int64_t page = int64_t(1) << layout.pageShift;
      const int64_t entries = (page - 32) / layout.entrySize;
      ASSERT_EQ(layout.keySlotSize % 4, 0);
      ASSERT_GE(layout.keySlotSize, keyLength);
      ASSERT_LT(layout.keySlotSize, keyLength + 4);
      ASSERT_EQ(layout.entrySize, layout.keySlotSize + 4);
      ASSERT_GE(layout.pageShift, 9) << count << " " << keyLength;
      ASSERT_EQ(layout.order - 1, entries) << count << " " << keyLength;
      ASSERT_LE(32 + (layout.order - 1) * layout.entrySize, page);
      ASSERT_GT(32 + layout.order * layout.entrySize, page);
      ASSERT_GE(layout.order, m) << count << " " << keyLength;
      if (layout.pageShift > 9) {
        ASSERT_LT((page / 2 - 32) / layout.entrySize, m - 1) << count << " " << keyLength;
      }
      ASSERT_LE(layout.order, 0xFFFF);
      ASSERT_GE(layout.pageShift, previousShift) << "pages grow with the key";
      previousShift = layout.pageShift;
    }
  }
}
