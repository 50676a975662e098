/*
 * kestrin_leaknotes.c - the noted leaks of kestrin_leaknotes.h.
 *
 * A leak keeps its address, size and heap, and two texts in a pages array
 * of texts: its note as a line shows it, and its type as the groups by type
 * gather it. Heaps are named once each, when first seen. The groups are
 * built when written, by sorting the leaks' keys.
 */
#include "kestrin_leaknotes.h"

#include <stdlib.h> /* qsort */
#include <string.h>

#include "kestrin_heaplog.h"
#include "kestrin_heapnames.h"
#include "kestrin_hexkey.h"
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

/* Texts built without the system's formatting (user32), which an agent
   inside another program must not load: strings and decimal numbers put
   one after another, cut to KESTRIN_NOTE_LINE_CAPACITY. */
typedef struct NoteText {
  char *Text;
  int Length, Capacity;
} NoteText;

static NoteText TextIn(char *text, int capacity) {
  NoteText to;
  to.Text = text;
  to.Length = 0;
  to.Capacity = capacity;
  text[0] = '\0';
  return to;
}

static void AddText(NoteText *to, const char *text) {
  for (; *text != '\0' && to->Length < to->Capacity - 1; ++text)
    to->Text[to->Length++] = *text;
  to->Text[to->Length] = '\0';
}

/* Value in decimal, right-aligned in Width characters. */
static void AddNumberIn(NoteText *to, unsigned long long value, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (; width > count; --width)
    AddText(to, " ");
  while (count > 0 && to->Length < to->Capacity - 1)
    to->Text[to->Length++] = digits[--count];
  to->Text[to->Length] = '\0';
}

static void AddNumber(NoteText *to, unsigned long long value) { AddNumberIn(to, value, 0); }

/* Value as eight hexadecimal digits. */
static void AddHex(NoteText *to, ULONG_PTR value) {
  static const char digits[] = "0123456789ABCDEF";
  char text[9];
  int i;
  for (i = 0; i < 8; ++i)
    text[i] = digits[(value >> (28 - 4 * i)) & 0xF];
  text[8] = '\0';
  AddText(to, text);
}

/* ", 24 bytes" when the size is known. */
static void AddSize(NoteText *to, SIZE_T size) {
  if (size == KESTRIN_SIZE_UNKNOWN)
    return;
  AddText(to, ", ");
  AddNumber(to, (unsigned long)size);
  AddText(to, " bytes");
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
        NoteText text = TextIn(name, sizeof name);
        char own[KESTRIN_HEAP_NAME_CAPACITY];
        AddText(&text, "heap ");
        AddHex(&text, (ULONG_PTR)notes->Heaps[i]);
        if (KestrinHeapName(notes->Heaps[i], own, sizeof own) != 0) {
          AddText(&text, " (");
          AddText(&text, own);
          AddText(&text, ")");
        }
        notes->HeapNames[i] = AppendText(&notes->Texts, name);
        if (notes->HeapNames[i] == (SIZE_T)-1)
          return -2;
      }
      return (int)i;
    }
  return -1;
}

void KestrinFormatNote(const KestrinNote *note, SIZE_T size, char *lineText, char *typeText) {
  static const char digits[] = "0123456789ABCDEF";
  const char *more = note->Truncated ? "..." : "";
  NoteText line = TextIn(lineText, KESTRIN_NOTE_LINE_CAPACITY);
  NoteText type = TextIn(typeText, KESTRIN_NOTE_LINE_CAPACITY);
  DWORD i;
  switch (note->Kind) {
  case KestrinNoteObject:
    AddText(&line, "C++ object ");
    AddText(&line, note->Text);
    AddText(&line, more);
    if (note->Offset != 0) {
      AddText(&line, " (at +");
      AddNumber(&line, (unsigned long)note->Offset);
      AddText(&line, " in it)");
    }
    AddText(&type, note->Text);
    AddText(&type, more);
    break;
  case KestrinNoteText:
  case KestrinNoteCountedString:
    if (note->Kind == KestrinNoteCountedString) {
      AddText(&line, "string \"");
      AddText(&type, "string");
    } else if (note->Offset != 0) {
      AddText(&line, "text after a ");
      AddNumber(&line, (unsigned long)note->Offset);
      AddText(&line, "-byte header \"");
      AddText(&type, "text");
    } else {
      AddText(&line, "text \"");
      AddText(&type, "text");
    }
    AddText(&line, note->Text);
    AddText(&line, "\"");
    AddText(&line, more);
    AddSize(&type, size);
    break;
  case KestrinNoteDynamicArray:
    AddText(&line, "dynamic array of ");
    AddNumber(&line, (unsigned long)note->Count);
    AddText(&line, note->Count == 1 ? " element of " : " elements of ");
    AddNumber(&line, (unsigned long)note->ElementSize);
    AddText(&line, " bytes");
    AddText(&type, "dynamic array of ");
    AddNumber(&type, (unsigned long)note->ElementSize);
    AddText(&type, "-byte elements");
    AddSize(&type, size);
    break;
  case KestrinNoteBytes:
    AddText(&line, "bytes ");
    for (i = 0; i < note->ByteCount && i < sizeof note->Bytes; ++i) {
      char pair[4];
      int at = 0;
      if (i != 0 && i % 4 == 0)
        pair[at++] = ' ';
      pair[at++] = digits[note->Bytes[i] >> 4];
      pair[at++] = digits[note->Bytes[i] & 0xF];
      pair[at] = '\0';
      AddText(&line, pair);
    }
    AddText(&type, "data");
    AddSize(&type, size);
    break;
  default:
    AddText(&line, "unreadable");
    AddText(&type, "unreadable");
    AddSize(&type, size);
    break;
  }
}

int KestrinLeakNotesAddLine(KestrinLeakNotes *notes, const char *text, int length) {
  NotedLeak leak;
  KestrinNote note;
  /* A note's text is at most the note's capacity and some words. */
  char line[KESTRIN_NOTE_LINE_CAPACITY], type[KESTRIN_NOTE_LINE_CAPACITY];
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
  KestrinFormatNote(&note, leak.Sized ? leak.Size : KESTRIN_SIZE_UNKNOWN, line, type);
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
    NoteText text = TextIn(head, sizeof head);
    HRESULT result;
    AddHex(&text, leak->Address);
    if (leak->Sized)
      AddNumberIn(&text, leak->Size, 10);
    else
      AddText(&text, "         ?");
    AddText(&text, "  ");
    PutLine(&line, head);
    PutLine(&line, (const char *)notes->Texts.Data + leak->Note);
    PutLine(&line, "  in ");
    PutLine(&line, HeapText(notes, leak));
    if (FAILED(result = Emit(lines, &line)))
      return result;
  }
  return S_OK;
}

HRESULT KestrinLeakNotesAnnotate(const KestrinLeakNotes *notes, const char *const *report,
                                 const int *lengths, int count, IKestrinLines *lines) {
  const unsigned noted = notes != NULL ? (unsigned)(notes->Leaks.Used / sizeof(NotedLeak)) : 0;
  unsigned next = 0;
  int i;
  KitLine line;
  if (lines == NULL || (count > 0 && (report == NULL || lengths == NULL)))
    return E_POINTER;
  line.Length = 0;
  for (i = 0; i < count; ++i) {
    DWORD address;
    HRESULT result = lines->lpVtbl->Add(lines, report[i], lengths[i]);
    if (FAILED(result))
      return result;
    if (next >= noted || lengths[i] < 9 || report[i][8] != '\t' ||
        !KestrinParseHexKey(report[i], &address) || LeakAt(notes, next)->Address != address)
      continue;
    PutLine(&line, "        \xA1\xFA "); /* the arrow, in GBK as the library's lines */
    PutLine(&line, (const char *)notes->Texts.Data + LeakAt(notes, next)->Note);
    ++next;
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
  char amount[64];
  NoteText text = TextIn(amount, sizeof amount);
  AddText(&text, "  ");
  AddNumberIn(&text, blocks, 9);
  AddText(&text, blocks == 1 ? " block " : " blocks");
  if (sized != 0)
    AddNumberIn(&text, bytes, 13);
  else
    AddText(&text, "            ?");
  AddText(&text, " bytes  ");
  PutLine(line, amount);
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
      NoteText text = TextIn(sizes[i], sizeof sizes[i]);
      if (leak->Sized) {
        /* Zero-padded to one width, so that the keys of one size sort together. */
        unsigned long long padded = 10000000000ull + leak->Size;
        AddNumber(&text, padded);
      } else {
        AddText(&text, "?");
      }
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
      NoteText each = TextIn(text, sizeof text);
      unsigned long long size = 0;
      const char *digit;
      for (digit = group->Key + 1; *digit >= '0' && *digit <= '9'; ++digit)
        size = size * 10 + (unsigned long long)(*digit - '0');
      AddNumber(&each, size);
      AddText(&each, " bytes each");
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
    NoteText rest = TextIn(text, sizeof text);
    AddText(&rest, "in ");
    AddNumber(&rest, groupCount - shown);
    AddText(&rest, " more groups");
    PutLine(&line, text);
    result = Emit(lines, &line);
  }
  GivePages(keys);
  return result;
}
