/*
 * kestrin_hexkey.c - the locale test of kestrin_hexkey.h.
 *
 * Runs of one and two digits in the values' order: each run must collate
 * below the next, and every spelling of a run equal to its first. With equal
 * lengths and no pair taken as one letter, whole keys then collate digit by
 * digit, which is the values' order.
 */
#include "kestrin_hexkey.h"

static int Collate(LCID locale, const char *a, int lengthA, const char *b, int lengthB) {
  return CompareStringA(locale, NORM_IGNORECASE, a, lengthA, b, lengthB);
}

/* The spellings of digit value V: the digit, or a letter's upper and lower case. */
static int Spellings(unsigned v, char spelling[2]) {
  static const char upper[] = "0123456789ABCDEF";
  static const char lower[] = "0123456789abcdef";
  spelling[0] = upper[v];
  spelling[1] = lower[v];
  return v < 10 ? 1 : 2;
}

int KestrinLocaleOrdersHexKeys(LCID locale) {
  char previous[2] = {0, 0}, previousRun[2] = {0, 0};
  unsigned v, run;
  for (v = 0; v < 16; ++v) {
    char spelling[2];
    const int count = Spellings(v, spelling);
    if (v > 0 && Collate(locale, previous, 1, spelling, 1) != CSTR_LESS_THAN)
      return 0;
    if (count == 2 && Collate(locale, spelling, 1, spelling + 1, 1) != CSTR_EQUAL)
      return 0;
    previous[0] = spelling[0];
  }
  for (run = 0; run < 256; ++run) {
    char first[2], second[2], canonical[2];
    const int firstCount = Spellings(run >> 4, first);
    const int secondCount = Spellings(run & 15, second);
    int i, j;
    canonical[0] = first[0];
    canonical[1] = second[0];
    if (run > 0 && Collate(locale, previousRun, 2, canonical, 2) != CSTR_LESS_THAN)
      return 0;
    for (i = 0; i < firstCount; ++i)
      for (j = 0; j < secondCount; ++j) {
        char spelled[2];
        spelled[0] = first[i];
        spelled[1] = second[j];
        if ((i | j) != 0 && Collate(locale, canonical, 2, spelled, 2) != CSTR_EQUAL)
          return 0;
      }
    previousRun[0] = canonical[0];
    previousRun[1] = canonical[1];
  }
  return 1;
}
