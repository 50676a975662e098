/*
 * kestrin_hex.h - the value of a hexadecimal digit, as a log line's address
 * is read (either case). For the kit's sources.
 */
#ifndef KESTRIN_HEX_H
#define KESTRIN_HEX_H

/* 0 to 15, or -1 for a byte that is no hexadecimal digit. */
static int KestrinHexDigit(unsigned char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                : -1;
}

#endif /* KESTRIN_HEX_H */
