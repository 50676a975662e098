// The engine's error raisers, the string key comparers with the decision
// whether a locale lets keys of hexadecimal digits compare by their values,
// and the geometry of a new index.
#include "btree/BtIdxCommon.h"

#include "kestrin_hexkey.h"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstring>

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

namespace {

// Every comparer ends here: the collation's Outcome (CompareStringA's 1, 2,
// 3, or 0 for a failure) gives the order, and of two keys that collate equal
// the shorter comes first: a key and its prefix padded with NULs are never
// the same key.
int32_t KeyOrder(int outcome, int32_t lengthA, int32_t lengthB) {
  if (outcome == 0)
    return -2; // the collation failed; every caller takes it as less
  const int32_t r = outcome - CSTR_EQUAL;
  if (r == 0 && lengthB < lengthA)
    return 1;
  if (r == 0 && lengthA < lengthB)
    return -1;
  return r;
}

} // namespace

int32_t CompareKeysWith(TKeyCollateFunc collate, uint32_t flags, const void *a, const void *b,
                        int32_t len) {
  const int32_t lengthA = KeyStrLen(a, len);
  const int32_t lengthB = KeyStrLen(b, len);
  return KeyOrder(
      collate(flags, static_cast<const char *>(a), lengthA, static_cast<const char *>(b), lengthB),
      lengthA, lengthB);
}

namespace {

// The comparers' steps with CompareStringA in Locale.
int32_t CompareKeysIn(uint32_t locale, uint32_t flags, const void *a, const void *b, int32_t len) {
  const int32_t lengthA = KeyStrLen(a, len);
  const int32_t lengthB = KeyStrLen(b, len);
  return KeyOrder(CompareStringA(locale, flags, static_cast<const char *>(a), lengthA,
                                 static_cast<const char *>(b), lengthB),
                  lengthA, lengthB);
}

// The case-blind comparison; with HexKeysByValue two keys that are Len
// hexadecimal digits each (every key of the log comparison) are ordered by
// the digits' values, which is the locale's answer there, without the system
// call that would otherwise cost the comparison most of its time.
int32_t CompareKeyTextIn(uint32_t locale, bool hexKeysByValue, const void *a, const void *b,
                         int32_t len) {
  if (hexKeysByValue) {
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    int32_t order = 0;
    int32_t i = 0;
    for (; i < len; ++i) {
      const int dx = KestrinHexDigit(x[i]);
      const int dy = KestrinHexDigit(y[i]);
      if (dx < 0 || dy < 0)
        break;
      if (order == 0 && dx != dy)
        order = dx < dy ? -1 : 1;
    }
    if (i == len)
      return order;
  }
  return CompareKeysIn(locale, NORM_IGNORECASE, a, b, len);
}

// The decision of LocaleOrdersHexKeysByValue: (locale << 2) | 2 | answer for
// the last locale asked, 0 before the first question. One word, so that
// callers on several threads read a whole decision or none.
std::atomic<uint32_t> lastLocaleDecision{0};

bool AskLocale(uint32_t locale) { return KestrinLocaleOrdersHexKeys(locale) != 0; }

} // namespace

bool LocaleOrdersHexKeysByValue(uint32_t locale) {
  // The user's default is remembered under its own id, so that a change of
  // the user's locale is a new question.
  const uint32_t id = locale == kUserDefaultLocale ? GetUserDefaultLCID() : locale;
  if (id > 0x3FFFFFFF)
    return AskLocale(locale);
  const uint32_t known = lastLocaleDecision.load(std::memory_order_relaxed);
  if ((known & 2) != 0 && known >> 2 == id)
    return (known & 1) != 0;
  const bool answer = AskLocale(locale);
  lastLocaleDecision.store(id << 2 | 2 | (answer ? 1 : 0), std::memory_order_relaxed);
  return answer;
}

void TStrKeyComper::UseLocale(uint32_t locale) {
  Locale = locale;
  HexKeysByValue = LocaleOrdersHexKeysByValue(locale);
}

int32_t CompareKeyStr(const void *a, const void *b, int32_t len) {
  return CompareKeysIn(kUserDefaultLocale, 0, a, b, len);
}

int32_t CompareKeyText(const void *a, const void *b, int32_t len) {
  return CompareKeyTextIn(kUserDefaultLocale, LocaleOrdersHexKeysByValue(kUserDefaultLocale), a, b,
                          len);
}

int32_t StrKeyCompare(void *context, const void *a, const void *b, int32_t len) {
  const TStrKeyComper &comper = *static_cast<const TStrKeyComper *>(context);
  const int32_t r = comper.CaseSensitive
                        ? CompareKeysIn(comper.Locale, 0, a, b, len)
                        : CompareKeyTextIn(comper.Locale, comper.HexKeysByValue, a, b, len);
  return comper.Descending ? -r : r;
}

bool StrKeyDecode(void *context, const void *key, int32_t len, uint32_t &value) {
  const TStrKeyComper &comper = *static_cast<const TStrKeyComper *>(context);
  if (comper.CaseSensitive || !comper.HexKeysByValue || len < 0 || len > 8)
    return false;
  const unsigned char *digits = static_cast<const unsigned char *>(key);
  DWORD number = 0;
  if (len == KESTRIN_HEX_KEY_LENGTH) { // every key of the log comparison
    if (!KestrinParseHexKey(digits, &number))
      return false;
  } else {
    for (int32_t i = 0; i < len; ++i) {
      const int digit = KestrinHexDigit(digits[i]);
      if (digit < 0)
        return false;
      number = number << 4 | DWORD(digit);
    }
  }
  value = comper.Descending ? ~number : number;
  return true;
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
