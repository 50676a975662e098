/*
 * kestrin_hexkey.h - the first field of a log's entry line as an address:
 * eight hexadecimal digits of either case, and whether a locale orders such
 * keys as their values.
 *
 * Part of the host kit: plain C that calls only kernel32, so that the kit,
 * the attach agent, its tool and Kestrin.dll read an address the same way
 * and take the same decision on a locale. The parse is in this header
 * (inline: the library's index takes a key's number at every comparison);
 * the locale test is kestrin_hexkey.c.
 */
#ifndef KESTRIN_HEXKEY_H
#define KESTRIN_HEXKEY_H

#include <windows.h>

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The length of the key: an entry line's first tab is its ninth byte. */
#define KESTRIN_HEX_KEY_LENGTH 8

/* The value of C as a hexadecimal digit, 0-9, A-F or a-f; -1 for any other
   byte. */
static __inline int KestrinHexDigit(unsigned char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                : -1;
}

/* Four bytes as read from memory (the first byte lowest): nonzero, with
   their value as four digits in *Value, when each is a hexadecimal digit.
   The four are tested at once, each in its own byte of the word: no sum
   below carries from one byte into the next while no byte has its top bit
   set, and a byte with it set is no digit. */
static __inline int KestrinHexQuad(DWORD bytes, DWORD *value) {
  const DWORD ones = 0x01010101u, tops = 0x80808080u;
  const DWORD folded = bytes | 0x20202020u; /* letters in lower case, digits as they are */
  const DWORD digits =
      (bytes + (0x80u - '0') * ones) & ~(bytes + (0x7Fu - '9') * ones) & tops;
  const DWORD letters =
      (folded + (0x80u - 'a') * ones) & ~(folded + (0x7Fu - 'f') * ones) & tops;
  DWORD nibbles, pairs;
  if ((bytes & tops) != 0 || (digits | letters) != tops)
    return 0;
  /* Each byte's digit value: its low four bits, and 9 more for a letter
     (bit 6); the first byte's is the most significant digit. */
  nibbles = (folded & 0x0F0F0F0Fu) + ((folded >> 6) & ones) * 9;
  pairs = ((nibbles & 0x00FF00FFu) << 4) | ((nibbles >> 8) & 0x00FF00FFu);
  *value = (pairs & 0xFFFFu) << 8 | pairs >> 16;
  return 1;
}

/* Nonzero, with the address in *Address, when the eight bytes at Key are
   hexadecimal digits; zero (and *Address untouched) otherwise. */
static __inline int KestrinParseHexKey(const void *key, DWORD *address) {
  DWORD first, second, high, low;
  memcpy(&first, key, 4);
  memcpy(&second, (const char *)key + 4, 4);
  if (!KestrinHexQuad(first, &high) || !KestrinHexQuad(second, &low))
    return 0;
  *address = high << 16 | low;
  return 1;
}

/* Nonzero when Locale, ignoring case, orders every key of hexadecimal digits
   (either case) exactly as the digits' values do: each digit collates below
   the next, upper and lower case of a letter equal, and every run of two
   digits in the values' order, which shows a pair the locale collates as
   one letter (Danish and Norwegian "AA", Welsh "DD"). About 500 calls of
   CompareStringA; the answer is not kept. */
int KestrinLocaleOrdersHexKeys(LCID Locale);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_HEXKEY_H */
