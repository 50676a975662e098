/*
 * kestrin_pagearray.h - for the kit's sources only: a growing array of the
 * kit's own pages (kestrin_pages.h), which doubles when full and never
 * touches a heap, and the pieces of the report lines the kit writes.
 */
#ifndef KESTRIN_PAGEARRAY_H
#define KESTRIN_PAGEARRAY_H

#include <string.h>

#include "kestrin_pages.h"

typedef struct Pages {
  void *Data;
  SIZE_T Used, Capacity; /* in bytes */
} Pages;

/* Room for Bytes more bytes; 0 without memory. */
static __inline int GrowPages(Pages *pages, SIZE_T bytes) {
  SIZE_T capacity = pages->Capacity == 0 ? 65536 : pages->Capacity;
  void *data;
  if (pages->Used + bytes <= pages->Capacity)
    return 1;
  if (bytes > 0x40000000 || pages->Used > 0x40000000)
    return 0;
  while (capacity < pages->Used + bytes)
    capacity *= 2;
  data = TakePages(capacity);
  if (data == NULL)
    return 0;
  if (pages->Used != 0)
    CopyMemory(data, pages->Data, pages->Used);
  GivePages(pages->Data);
  pages->Data = data;
  pages->Capacity = capacity;
  return 1;
}

/* Appends Bytes; the offset where they went, or (SIZE_T)-1 without memory. */
static __inline SIZE_T AppendPages(Pages *pages, const void *data, SIZE_T bytes) {
  const SIZE_T at = pages->Used;
  if (!GrowPages(pages, bytes))
    return (SIZE_T)-1;
  CopyMemory((char *)pages->Data + at, data, bytes);
  pages->Used += bytes;
  return at;
}

/* Writes Value with a comma every three digits; returns the length. */
static __inline int GroupedNumber(char *text, unsigned long long value) {
  char digits[32];
  int count = 0, length = 0, i;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (i = count - 1; i >= 0; --i) {
    text[length++] = digits[i];
    if (i != 0 && i % 3 == 0)
      text[length++] = ',';
  }
  text[length] = '\0';
  return length;
}

/* A report line built in place, cut to fit. */
typedef struct KitLine {
  char Text[4096];
  int Length;
} KitLine;

static __inline void PutLine(KitLine *line, const char *text) {
  const int length = lstrlenA(text);
  const int room = (int)sizeof line->Text - 1 - line->Length;
  const int taken = length < room ? length : room;
  CopyMemory(line->Text + line->Length, text, (SIZE_T)taken);
  line->Length += taken;
  line->Text[line->Length] = '\0';
}

#endif /* KESTRIN_PAGEARRAY_H */
