// The engine's error raisers, the string key comparers on the user's default
// locale, and the geometry of a new index.
#include "btree/BtIdxCommon.h"

#include <windows.h>

#include <cmath>

namespace kestrin {

const char *const kBtIdxDuplicateKeyText = "键值不能重复";
const char *const kBtIdxReadOnlyText = "索引文件为只读模式，不能执行该操作";
const char *const kBtIdxCorruptedText = "索引文件被严重破坏，无法恢复";
const char *const kBtIdxNoParentText = "找不到父节点";
const char *const kBtIdxNoNodeText = "找不到索引接点 %d";
const char *const kBtIdxNoHeapText = "没有足够的内存初始化！";

void RaiseDuplicateKey() { throw EBtIdxError(kBtIdxDuplicateKeyText); }

void RaiseReadOnly() { throw EBtIdxError(kBtIdxReadOnlyText); }

void RaiseCorrupted(const std::string &detail) {
  if (detail.empty())
    throw EBtIdxError(kBtIdxCorruptedText);
  throw EBtIdxError(std::string(kBtIdxCorruptedText) + "：" + detail);
}

int32_t KeyStrLen(const void *s, int32_t max) {
  const char *bytes = static_cast<const char *>(s);
  int32_t length = 0;
  while (length < max && bytes[length] != '\0')
    ++length;
  return length;
}

int32_t CompareKeysWith(TKeyCollateFunc collate, uint32_t flags, const void *a, const void *b,
                        int32_t len) {
  const int32_t lengthA = KeyStrLen(a, len);
  const int32_t lengthB = KeyStrLen(b, len);
  const int outcome =
      collate(flags, static_cast<const char *>(a), lengthA, static_cast<const char *>(b), lengthB);
  if (outcome == 0)
    return -2; // the collation failed; every caller takes it as less
  const int32_t r = outcome - CSTR_EQUAL;
  if (r == 0 && lengthB < lengthA)
    return 1;
  if (r == 0 && lengthA < lengthB)
    return -1;
  return r;
}

namespace {

int CollateUserDefault(uint32_t flags, const char *a, int lengthA, const char *b, int lengthB) {
  return CompareStringA(LOCALE_USER_DEFAULT, flags, a, lengthA, b, lengthB);
}

} // namespace

int32_t CompareKeyStr(const void *a, const void *b, int32_t len) {
  return CompareKeysWith(CollateUserDefault, 0, a, b, len);
}

namespace {

// The value of each byte as a hexadecimal digit of either case, 16 for a
// byte that is none.
struct THexDigitValues {
  unsigned char value[256];
  constexpr THexDigitValues() : value() {
    for (int c = 0; c < 256; ++c)
      value[c] = c >= '0' && c <= '9'   ? static_cast<unsigned char>(c - '0')
                 : c >= 'A' && c <= 'F' ? static_cast<unsigned char>(c - 'A' + 10)
                 : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
                                        : 16;
  }
};
constexpr THexDigitValues kHexDigit;

} // namespace

int32_t CompareKeyText(const void *a, const void *b, int32_t len) {
  // Two keys that are Len hexadecimal digits each (every key of the log
  // comparison) collate, ignoring case, in the order of the digits' values:
  // the locale's answer, without the system call that would otherwise cost
  // the comparison most of its time.
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  int32_t order = 0;
  int32_t i = 0;
  for (; i < len; ++i) {
    const unsigned dx = kHexDigit.value[x[i]];
    const unsigned dy = kHexDigit.value[y[i]];
    if ((dx | dy) & 16)
      break;
    if (order == 0 && dx != dy)
      order = dx < dy ? -1 : 1;
  }
  if (i == len)
    return order;
  return CompareKeysWith(CollateUserDefault, NORM_IGNORECASE, a, b, len);
}

int32_t StrKeyCompare(void *context, const void *a, const void *b, int32_t len) {
  const TStrKeyComper &comper = *static_cast<const TStrKeyComper *>(context);
  const int32_t r = comper.CaseSensitive != 0 ? CompareKeyStr(a, b, len) : CompareKeyText(a, b, len);
  return comper.Descending != 0 ? -r : r;
}

int32_t CalcKeyLayout(int32_t keyLength, uint32_t expectedCount, int32_t &keySlotSize,
                      int32_t &entrySize, uint8_t &pageShift) {
  keySlotSize = (keyLength + 3) & ~3;
  entrySize = keySlotSize + 4;
  const uint32_t n = expectedCount < 10000 ? 10000 : expectedCount;
  // The cube root in extended precision; nearbyintl in the default rounding
  // mode rounds halves to even.
  const long double root = expl(logl(2.1L * n) / 3.0L);
  const uint16_t m = static_cast<uint16_t>(static_cast<int64_t>(nearbyintl(root + 0.1L)));
  const int64_t need = (static_cast<int64_t>(m) - 1) * entrySize + 32;
  if (need <= 512)
    pageShift = 9;
  else
    // log2 rounded up, with a tolerance so that an exact power keeps its power.
    pageShift = static_cast<uint8_t>(
        truncl(logl(static_cast<long double>(need)) / logl(2.0L) + 0.99999999L));
  return ((int32_t(1) << pageShift) - 32) / entrySize + 1;
}

} // namespace kestrin
