// Definitions the whole B-tree engine shares: its exception class and the
// raisers that fix the wording of every engine failure, the comparison of
// string keys that the string index file installs into the tree, and
// CalcKeyLayout, the geometry of a new index.
#pragma once

#include <cstdint>
#include <string>

#include "framework/Exceptions.h"

namespace kestrin {

// The engine's one exception class; it carries only its message.
class EBtIdxError : public Exception {
public:
  using Exception::Exception;
  const char *ClassName() const noexcept override { return "EBtIdxError"; }
};

// The engine's fixed texts (GBK).
extern const char *const kBtIdxDuplicateKeyText; // "键值不能重复"
extern const char *const kBtIdxReadOnlyText; // "索引文件为只读模式，不能执行该操作"
extern const char *const kBtIdxCorruptedText; // "索引文件被严重破坏，无法恢复"
extern const char *const kBtIdxNoParentText;  // "找不到父节点" (a RaiseCorrupted detail)
extern const char *const kBtIdxNoNodeText; // "找不到索引接点 %d" (a RaiseCorrupted detail)
extern const char *const kBtIdxNoHeapText; // "没有足够的内存初始化！"

// Raise EBtIdxError. RaiseCorrupted appends the full-width colon "：" and
// Detail when Detail is not empty.
[[noreturn]] void RaiseDuplicateKey();
[[noreturn]] void RaiseReadOnly();
[[noreturn]] void RaiseCorrupted(const std::string &detail = std::string());

// The key comparison the tree calls: Context is the object given when the
// comparison is installed; A and B point to keys of at least Len bytes.
// Result < 0: A sorts before B; 0: equal; > 0: A sorts after B.
using TKeyCompareFunc = int32_t (*)(void *context, const void *a, const void *b, int32_t len);

// A comparison's decoder: true with Value when the key of Len bytes has a
// number in the comparison's order, false when it has none. Two keys that
// both have one compare (with the same Context and Len) as their numbers do,
// unsigned; a key without one is left to the comparison.
using TKeyDecodeFunc = bool (*)(void *context, const void *key, int32_t len, uint32_t &value);

// The locale id CompareStringA takes for the user's default locale.
constexpr uint32_t kUserDefaultLocale = 0x0400;

// The settings of the string key comparison; both flags clear when built, the
// keys collated in the user's default locale by the system alone.
struct TStrKeyComper {
  bool Descending = false;    // the order of keys is reversed
  bool CaseSensitive = false; // letters compare with case
  // The locale keys collate in, and whether it orders keys of hexadecimal
  // digits alone as their digits' values do (set by UseLocale); then two
  // such keys compare without the system call, with the same answer.
  uint32_t Locale = kUserDefaultLocale;
  bool HexKeysByValue = false;

  // Collate in Locale from now on, deciding HexKeysByValue for it.
  void UseLocale(uint32_t locale);
};

// True when Locale, ignoring case, orders every key of hexadecimal digits
// (either case) exactly as the digits' values do: each digit below the next,
// upper and lower case of a letter equal, and every run of two digits in the
// values' order, which shows a pair the locale collates as one letter
// (Danish and Norwegian "AA", Welsh "DD"). Asked once per locale in a
// process and remembered (for the last locale asked); the first answer costs
// about 500 comparisons of the system's.
bool LocaleOrdersHexKeysByValue(uint32_t locale);

// Bytes of S before its first zero byte, at most Max.
int32_t KeyStrLen(const void *s, int32_t max);

// Locale-aware comparison of two key strings of at most Len bytes each (each
// ends at its first zero byte), in the user's default locale, with case or
// ignoring it (the second with the digits' shortcut where that locale allows
// it, LocaleOrdersHexKeysByValue). Keys the locale collates as equal are ordered shorter first,
// so only keys of equal length compare equal. Result -1, 0 or +1; -2 when
// the system comparison fails.
int32_t CompareKeyStr(const void *a, const void *b, int32_t len);
int32_t CompareKeyText(const void *a, const void *b, int32_t len);

// The comparers' steps over a given collation with CompareStringA's contract
// (1, 2 or 3 for less, equal, greater; 0 when it fails): the two key lengths,
// the collation with Flags, the length tie-break. CompareKeyStr and
// CompareKeyText are this with CompareStringA on the user's default locale.
using TKeyCollateFunc = int (*)(uint32_t flags, const char *a, int lengthA, const char *b,
                                int lengthB);
int32_t CompareKeysWith(TKeyCollateFunc collate, uint32_t flags, const void *a, const void *b,
                        int32_t len);

// The string key comparison, a TKeyCompareFunc: Context is a TStrKeyComper.
// CompareKeyStr when CaseSensitive, else CompareKeyText, both in the
// comper's Locale; negated when Descending.
int32_t StrKeyCompare(void *context, const void *a, const void *b, int32_t len);

// StrKeyCompare's decoder, a TKeyDecodeFunc: when the comper ignores case and
// its locale orders hexadecimal keys by value (HexKeysByValue), a key of Len
// (at most 8) hexadecimal digits of either case has their value as its
// number, complemented when Descending; any other key has none.
bool StrKeyDecode(void *context, const void *key, int32_t len, uint32_t &value);

// The geometry of a new index from its key length (0 ... 65535) and the
// number of entries expected (at least 10000 is assumed): the key slot
// (KeyLength rounded up to a multiple of 4), the entry size (slot + 4) and
// PageShift (pages of 1 shl PageShift bytes, at least 9), so that a page
// behind its 32-byte header holds about the cube root of 2.1 x ExpectedCount
// entries. Returns the node order: a page holds exactly Order - 1 entries.
// The caller keeps the low 16 bits as Order.
int32_t CalcKeyLayout(int32_t keyLength, uint32_t expectedCount, int32_t &keySlotSize,
                      int32_t &entrySize, uint8_t &pageShift);

} // namespace kestrin
