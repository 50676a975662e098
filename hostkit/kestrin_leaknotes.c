/*
 * kestrin_leaknotes.c - the noted leaks of kestrin_leaknotes.h.
 *
 * A leak keeps its address, size and heap, and two texts in a pages array
 * of texts: its note as a line shows it, and its type as the groups by type
 * gather it. Heaps are named once each, when first seen. The groups are
 * built when written, by sorting the leaks' keys.
 */
#include "kestrin_leaknotes.h"

#include <stdlib.h>
#include <string.h>

#include "kestrin_heaplog.h"
#include "kestrin_heapnames.h"
#include "kestrin_hexkey.h"
#include "kestrin_names.h"
#include "kestrin_pagearray.h"

/* The most heaps looked in, and named. */
#define MOST_HEAPS 256

/* Appends Text and its NUL; the offset, or (SIZE_T)-1 without memory. */
static SIZE_T AppendText(Pages *texts, const char *text) {
  const SIZE_T at = texts->Used, bytes = strlen(text) + 1;
  if (!GrowPages(texts, bytes))
    return (SIZE_T)-1;
  CopyMemory((char *)texts->Data + at, text, bytes);
  texts->Used += bytes;
  return at;
}

typedef struct NotedLeak {
  DWORD Address;
  DWORD Size;
  int Sized;
  int Heap;    /* index in the heaps, -1: in none of them */
  SIZE_T Note; /* offsets in Texts */
  SIZE_T Type;
} NotedLeak;

struct KestrinLeakNotes {
  HANDLE Heaps[MOST_HEAPS];
  DWORD HeapCount;
  SIZE_T HeapNames[MOST_HEAPS]; /* offsets in Texts, (SIZE_T)-1 until named */
  Pages Leaks;              /* NotedLeak */
  Pages Texts;
  unsigned long long Bytes;
};

KestrinLeakNotes *KestrinLeakNotesNew(const HANDLE *heaps, DWORD count) {
  KestrinLeakNotes *notes = (KestrinLeakNotes *)TakePages(sizeof(KestrinLeakNotes));
  DWORD i;
  if (notes == NULL)
    return NULL;
  if (heaps != NULL && count != 0) {
    notes->HeapCount = count < MOST_HEAPS ? count : MOST_HEAPS;
    CopyMemory(notes->Heaps, heaps, notes->HeapCount * sizeof(HANDLE));
  } else {
    const DWORD all = KestrinGetHostHeaps(NULL, notes->Heaps, MOST_HEAPS);
    notes->HeapCount = all < MOST_HEAPS ? all : MOST_HEAPS;
  }
  for (i = 0; i < MOST_HEAPS; ++i)
    notes->HeapNames[i] = (SIZE_T)-1;
  return notes;
}

void KestrinLeakNotesFree(KestrinLeakNotes *notes) {
  if (notes == NULL)
    return;
  GivePages(notes->Leaks.Data);
  GivePages(notes->Texts.Data);
  GivePages(notes);
}

/* The index of the heap that holds the block at Address, -1 for none; its
   name is taken when it is new. HeapValidate looks the address up among
   the heap's own blocks and answers without touching an address that is
   not one of them. */
static int HeapOfBlock(KestrinLeakNotes *notes, DWORD address) {
  DWORD i;
  for (i = 0; i < notes->HeapCount; ++i)
    if (notes->HeapCount == 1 || HeapValidate(notes->Heaps[i], 0, (const void *)(ULONG_PTR)address)) {
      if (notes->HeapNames[i] == (SIZE_T)-1) {
        char name[KESTRIN_HEAP_NAME_CAPACITY + 16];
        int length = wsprintfA(name, "heap %08lX", (unsigned long)(ULONG_PTR)notes->Heaps[i]);
        char own[KESTRIN_HEAP_NAME_CAPACITY];
        if (KestrinHeapName(notes->Heaps[i], own, sizeof own) != 0)
          wsprintfA(name + length, " (%s)", own);
        notes->HeapNames[i] = AppendText(&notes->Texts, name);
        if (notes->HeapNames[i] == (SIZE_T)-1)
          return -2;
      }
      return (int)i;
    }
  return -1;
}

/* The bytes as hexadecimal pairs, a space between words. */
static void PutBytes(char *text, const KestrinNote *note) {
  static const char digits[] = "0123456789ABCDEF";
  DWORD i;
  int length = 0;
  for (i = 0; i < note->ByteCount; ++i) {
    if (i != 0 && i % 4 == 0)
      text[length++] = ' ';
    text[length++] = digits[note->Bytes[i] >> 4];
    text[length++] = digits[note->Bytes[i] & 0xF];
  }
  text[length] = '\0';
}

/* Note's line text and its type for the groups (Size: the block's, or
   KESTRIN_SIZE_UNKNOWN). */
static void Describe(const KestrinNote *note, SIZE_T size, char *line, char *type) {
  char sized[32];
  const char *more = note->Truncated ? "..." : "";
  if (size != KESTRIN_SIZE_UNKNOWN)
    wsprintfA(sized, ", %lu bytes", (unsigned long)size);
  else
    sized[0] = '\0';
  switch (note->Kind) {
  case KestrinNoteObject:
    if (note->Offset != 0)
      wsprintfA(line, "C++ object %s%s (at +%lu in it)", note->Text, more, (unsigned long)note->Offset);
    else
      wsprintfA(line, "C++ object %s%s", note->Text, more);
    wsprintfA(type, "%s%s", note->Text, more);
    break;
  case KestrinNoteText:
    if (note->Offset != 0)
      wsprintfA(line, "text after a %lu-byte header \"%s\"%s", (unsigned long)note->Offset,
                note->Text, more);
    else
      wsprintfA(line, "text \"%s\"%s", note->Text, more);
    wsprintfA(type, "text%s", sized);
    break;
  case KestrinNoteCountedString:
    wsprintfA(line, "string \"%s\"%s", note->Text, more);
    wsprintfA(type, "string%s", sized);
    break;
  case KestrinNoteDynamicArray:
    wsprintfA(line, "dynamic array of %lu element%s of %lu bytes", (unsigned long)note->Count,
              note->Count == 1 ? "" : "s", (unsigned long)note->ElementSize);
    wsprintfA(type, "dynamic array of %lu-byte elements%s", (unsigned long)note->ElementSize, sized);
    break;
  case KestrinNoteBytes:
    lstrcpyA(line, "bytes ");
    PutBytes(line + 6, note);
    wsprintfA(type, "data%s", sized);
    break;
  default:
    lstrcpyA(line, "unreadable");
    wsprintfA(type, "unreadable%s", sized);
    break;
  }
}

int KestrinLeakNotesAddLine(KestrinLeakNotes *notes, const char *text, int length) {
  NotedLeak leak;
  KestrinNote note;
  /* A note's text is at most the note's capacity and some words. */
  char line[KESTRIN_NOTE_TEXT_CAPACITY + 96], type[KESTRIN_NOTE_TEXT_CAPACITY + 96];
  DWORD address;
  int i, digits = 0;
  if (notes == NULL || text == NULL || length < 9 || text[8] != '\t' ||
      !KestrinParseHexKey(text, &address))
    return 0;
  ZeroMemory(&leak, sizeof leak);
  leak.Address = address;
  for (i = 9; i < length && i < 18 && text[i] == ' '; ++i) {
  }
  for (; i < length && i < 18 && text[i] >= '0' && text[i] <= '9' && digits < 9; ++i, ++digits)
    leak.Size = leak.Size * 10 + (DWORD)(text[i] - '0');
  leak.Sized = digits != 0 && (i == length || i == 18 || text[i] == ' ' || text[i] == '\t');
  if (!leak.Sized)
    leak.Size = 0;
  KestrinNoteBlock((const void *)(ULONG_PTR)address, leak.Sized ? leak.Size : KESTRIN_SIZE_UNKNOWN,
                   0, &note);
  Describe(&note, leak.Sized ? leak.Size : KESTRIN_SIZE_UNKNOWN, line, type);
  leak.Heap = HeapOfBlock(notes, address);
  leak.Note = AppendText(&notes->Texts, line);
  leak.Type = AppendText(&notes->Texts, type);
  if (leak.Heap == -2 || leak.Note == (SIZE_T)-1 || leak.Type == (SIZE_T)-1 ||
      !GrowPages(&notes->Leaks, sizeof leak))
    return -1;
  CopyMemory((char *)notes->Leaks.Data + notes->Leaks.Used, &leak, sizeof leak);
  notes->Leaks.Used += sizeof leak;
  notes->Bytes += leak.Size;
  return 1;
}

void KestrinLeakNotesCounts(const KestrinLeakNotes *notes, unsigned *blocks,
                            unsigned long long *bytes) {
  if (blocks != NULL)
    *blocks = notes != NULL ? (unsigned)(notes->Leaks.Used / sizeof(NotedLeak)) : 0;
  if (bytes != NULL)
    *bytes = notes != NULL ? notes->Bytes : 0;
}

static const NotedLeak *LeakAt(const KestrinLeakNotes *notes, unsigned index) {
  if (notes == NULL || index >= notes->Leaks.Used / sizeof(NotedLeak))
    return NULL;
  return (const NotedLeak *)notes->Leaks.Data + index;
}

static const char *HeapText(const KestrinLeakNotes *notes, const NotedLeak *leak) {
  return leak->Heap >= 0 ? (const char *)notes->Texts.Data + notes->HeapNames[leak->Heap]
                         : "no heap looked at";
}

int KestrinLeakNotesGet(const KestrinLeakNotes *notes, unsigned index, char *text, int capacity,
                        char *heap, int heapCapacity) {
  const NotedLeak *leak = LeakAt(notes, index);
  if (heap != NULL && heapCapacity > 0)
    lstrcpynA(heap, leak != NULL ? HeapText(notes, leak) : "", heapCapacity);
  if (text == NULL || capacity <= 0)
    return 0;
  lstrcpynA(text, leak != NULL ? (const char *)notes->Texts.Data + leak->Note : "", capacity);
  return lstrlenA(text);
}


static HRESULT Emit(IKestrinLines *lines, KitLine *line) {
  const HRESULT result = lines->lpVtbl->Add(lines, line->Text, line->Length);
  line->Length = 0;
  line->Text[0] = '\0';
  return result;
}

HRESULT KestrinLeakNotesWrite(const KestrinLeakNotes *notes, IKestrinLines *lines) {
  const unsigned count = notes != NULL ? (unsigned)(notes->Leaks.Used / sizeof(NotedLeak)) : 0;
  unsigned i;
  KitLine line;
  if (lines == NULL)
    return E_POINTER;
  line.Length = 0;
  for (i = 0; i < count; ++i) {
    const NotedLeak *leak = LeakAt(notes, i);
    char head[48];
    HRESULT result;
    if (leak->Sized)
      wsprintfA(head, "%08lX %9lu  ", (unsigned long)leak->Address, (unsigned long)leak->Size);
    else
      wsprintfA(head, "%08lX %9s  ", (unsigned long)leak->Address, "?");
    PutLine(&line, head);
    PutLine(&line, (const char *)notes->Texts.Data + leak->Note);
    PutLine(&line, "  in ");
    PutLine(&line, HeapText(notes, leak));
    if (FAILED(result = Emit(lines, &line)))
      return result;
  }
  return S_OK;
}

/* --- groups ---------------------------------------------------------- */

typedef struct GroupKey {
  const char *Key;
  unsigned long long Size;
  int Sized;
} GroupKey;

typedef struct Group {
  const char *Key;
  unsigned Blocks, Sized;
  unsigned long long Bytes;
} Group;

static int __cdecl ByKey(const void *a, const void *b) {
  const GroupKey *x = (const GroupKey *)a, *y = (const GroupKey *)b;
  const int order = strcmp(x->Key, y->Key);
  if (order != 0)
    return order;
  return x->Sized != y->Sized ? x->Sized - y->Sized : 0;
}

static int __cdecl ByTotal(const void *a, const void *b) {
  const Group *x = (const Group *)a, *y = (const Group *)b;
  if (x->Bytes != y->Bytes)
    return x->Bytes > y->Bytes ? -1 : 1;
  if (x->Blocks != y->Blocks)
    return x->Blocks > y->Blocks ? -1 : 1;
  return strcmp(x->Key, y->Key);
}

/* "  12 blocks     1032 bytes  " as the console printer aligns its groups. */
static void PutAmount(KitLine *line, unsigned blocks, unsigned sized, unsigned long long bytes) {
  char text[64], number[32];
  wsprintfA(text, "  %9u block%s", blocks, blocks == 1 ? " " : "s");
  PutLine(line, text);
  if (sized != 0) {
    unsigned long long rest = bytes;
    int length = 0, i;
    do {
      number[length++] = (char)('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    for (i = length; i < 12; ++i)
      PutLine(line, " ");
    PutLine(line, " ");
    for (i = length - 1; i >= 0; --i) {
      const char digit[2] = {number[i], '\0'};
      PutLine(line, digit);
    }
  } else {
    PutLine(line, "            ?");
  }
  PutLine(line, " bytes  ");
}

HRESULT KestrinLeakNotesWriteGroups(const KestrinLeakNotes *notes, KestrinGroupBy by, int top,
                                    IKestrinLines *lines) {
  static const char *const headings[] = {"Leaks by type: ", "Leaks by size: ", "Leaks by heap: "};
  const SIZE_T count = notes != NULL ? notes->Leaks.Used / sizeof(NotedLeak) : 0;
  GroupKey *keys;
  Group *groups;
  char (*sizes)[24];
  SIZE_T i, groupCount = 0, shown;
  KitLine line;
  char text[96];
  HRESULT result = S_OK;
  if (lines == NULL)
    return E_POINTER;
  if (by != KestrinGroupByType && by != KestrinGroupBySize && by != KestrinGroupByHeap)
    return E_INVALIDARG;
  if (count == 0)
    return S_OK;
  keys = (GroupKey *)TakePages(count * (sizeof(GroupKey) + sizeof(Group) + sizeof *sizes));
  if (keys == NULL)
    return E_OUTOFMEMORY;
  groups = (Group *)(keys + count);
  sizes = (char(*)[24])(groups + count);
  for (i = 0; i < count; ++i) {
    const NotedLeak *leak = (const NotedLeak *)notes->Leaks.Data + i;
    keys[i].Size = leak->Size;
    keys[i].Sized = leak->Sized;
    if (by == KestrinGroupByType) {
      keys[i].Key = (const char *)notes->Texts.Data + leak->Type;
    } else if (by == KestrinGroupByHeap) {
      keys[i].Key = HeapText(notes, leak);
    } else {
      /* Zero-padded, so that the keys of one size sort together. */
      if (leak->Sized)
        wsprintfA(sizes[i], "%010lu", (unsigned long)leak->Size);
      else
        lstrcpyA(sizes[i], "?");
      keys[i].Key = sizes[i];
    }
  }
  qsort(keys, count, sizeof *keys, ByKey);
  for (i = 0; i < count; ++i) {
    Group *group;
    if (groupCount == 0 || strcmp(groups[groupCount - 1].Key, keys[i].Key) != 0) {
      ZeroMemory(&groups[groupCount], sizeof groups[groupCount]);
      groups[groupCount++].Key = keys[i].Key;
    }
    group = &groups[groupCount - 1];
    ++group->Blocks;
    if (keys[i].Sized) {
      ++group->Sized;
      group->Bytes += keys[i].Size;
    }
  }
  qsort(groups, groupCount, sizeof *groups, ByTotal);
  shown = top > 0 && (SIZE_T)top < groupCount ? (SIZE_T)top : groupCount;

  line.Length = 0;
  PutLine(&line, headings[by]);
  GroupedNumber(text, count);
  PutLine(&line, text);
  PutLine(&line, count == 1 ? " block, " : " blocks, ");
  GroupedNumber(text, notes->Bytes);
  PutLine(&line, text);
  PutLine(&line, notes->Bytes == 1 ? " byte in " : " bytes in ");
  GroupedNumber(text, groupCount);
  PutLine(&line, text);
  PutLine(&line, groupCount == 1 ? " group:" : " groups, the largest total first:");
  result = Emit(lines, &line);
  for (i = 0; i < shown && SUCCEEDED(result); ++i) {
    const Group *group = &groups[i];
    PutAmount(&line, group->Blocks, group->Sized, group->Bytes);
    if (by != KestrinGroupBySize) {
      PutLine(&line, group->Key);
    } else if (group->Key[0] == '?') {
      PutLine(&line, "size not known");
    } else {
      wsprintfA(text, "%lu bytes each", strtoul(group->Key, NULL, 10));
      PutLine(&line, text);
    }
    result = Emit(lines, &line);
  }
  if (SUCCEEDED(result) && shown < groupCount) {
    unsigned blocks = 0, sized = 0;
    unsigned long long bytes = 0;
    for (i = shown; i < groupCount; ++i) {
      blocks += groups[i].Blocks;
      sized += groups[i].Sized;
      bytes += groups[i].Bytes;
    }
    PutAmount(&line, blocks, sized, bytes);
    wsprintfA(text, "in %lu more groups", (unsigned long)(groupCount - shown));
    PutLine(&line, text);
    result = Emit(lines, &line);
  }
  GivePages(keys);
  return result;
}
