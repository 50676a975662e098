/*
 * kestrin_lines.c - the report list of kestrin_lines.h: the lines' bytes in
 * one buffer, an entry (offset, length) per line in another, both on pages
 * of their own that double when full. A line that cannot be stored is
 * refused with E_OUTOFMEMORY, which the library reports as the list's
 * failure; the list keeps the lines it had.
 */
#include "kestrin_lines.h"
#include "kestrin_pages.h"

#include <string.h>

/* Each line's text goes to the end of the text buffer and stays in that order for good; an
   insertion in the middle shifts only the small entries, which alone hold the list's order.
   Entries store offsets, not pointers, so they stay right when the text moves to a larger block.
   MostBytes caps each of the two buffers at 1 GiB, which keeps every offset within a DWORD. */
enum { FirstText = 65536, FirstEntries = 4096, MostBytes = 0x40000000 };

/* Room for Bytes more bytes of text; 0 when there is none to be had. */
static int RoomForText(KestrinLines *lines, SIZE_T bytes) {
  SIZE_T capacity = lines->TextCapacity == 0 ? (SIZE_T)FirstText : lines->TextCapacity;
  char *text;
  /* Testing bytes first keeps MostBytes - bytes from wrapping below zero. */
  if (bytes > MostBytes || lines->TextUsed > MostBytes - bytes)
    return 0;
  if (lines->TextUsed + bytes <= lines->TextCapacity)
    return 1;
  /* With 60000 bytes used, 10000 more need 70000, so 65536 doubles once to 131072. */
  while (capacity < lines->TextUsed + bytes)
    capacity *= 2;
  text = (char *)TakePages(capacity);
  if (text == NULL)
    return 0;
  if (lines->TextUsed != 0)
    CopyMemory(text, lines->Text, lines->TextUsed);
  /* The old block goes only after the new one is filled, so a refusal above leaves the list as it
     was. Pointers handed out earlier are dead from here on. */
  GivePages(lines->Text);
  lines->Text = text;
  lines->TextCapacity = capacity;
  return 1;
}

static int RoomForEntry(KestrinLines *lines) {
  int capacity;
  DWORD *entries;
  if (lines->Count < lines->Capacity)
    return 1;
  if (lines->Capacity > MostBytes / (4 * (int)sizeof(DWORD)))
    return 0;
  capacity = lines->Capacity == 0 ? FirstEntries : 2 * lines->Capacity;
  entries = (DWORD *)TakePages((SIZE_T)capacity * 2 * sizeof(DWORD));
  if (entries == NULL)
    return 0;
  if (lines->Count != 0)
    CopyMemory(entries, lines->Entries, (SIZE_T)lines->Count * 2 * sizeof(DWORD));
  GivePages(lines->Entries);
  lines->Entries = entries;
  lines->Capacity = capacity;
  return 1;
}

/* REFIID is a pointer in C and a reference in C++. */
#ifdef __cplusplus
#define IID_ADDRESS(iid) (&(iid))
#else
#define IID_ADDRESS(iid) (iid)
#endif

static HRESULT __stdcall ListQueryInterface(IKestrinLines *self, REFIID iid, void **object) {
  static const GUID linesId = KESTRIN_IID_IKestrinLines_INIT;
  static const GUID unknownId = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  const GUID *asked = IID_ADDRESS(iid);
  if (object == NULL)
    return E_POINTER;
  if (asked != NULL && (memcmp(asked, &linesId, sizeof linesId) == 0 ||
                        memcmp(asked, &unknownId, sizeof unknownId) == 0)) {
    *object = self;
    return S_OK;
  }
  *object = NULL;
  return E_NOINTERFACE;
}

/* The list is owned by the host, not counted. */
static ULONG __stdcall ListReference(IKestrinLines *self) {
  (void)self;
  return 1;
}

/* The cast holds because Interface is the first member of KestrinLines. */
static HRESULT __stdcall ListGetCount(IKestrinLines *self, int *count) {
  if (count == NULL)
    return E_POINTER;
  *count = ((KestrinLines *)self)->Count;
  return S_OK;
}

static HRESULT __stdcall ListInsert(IKestrinLines *self, int index, const char *text, int length) {
  KestrinLines *lines = (KestrinLines *)self;
  if (index < 0 || index > lines->Count || length < 0 || (text == NULL && length != 0))
    return E_INVALIDARG;
  /* Both rooms are secured before anything is stored. If only the second fails, the list has
     gained spare entries but no line. */
  if (!RoomForEntry(lines) || !RoomForText(lines, (SIZE_T)length + 1))
    return E_OUTOFMEMORY;
  if (length != 0)
    CopyMemory(lines->Text + lines->TextUsed, text, (SIZE_T)length);
  lines->Text[lines->TextUsed + (SIZE_T)length] = '\0';
  /* The ranges overlap, so this must be MoveMemory: inserting at 1 among 3 lines shifts entries 1
     and 2 (16 bytes) to 2 and 3. */
  if (index < lines->Count)
    MoveMemory(lines->Entries + 2 * (index + 1), lines->Entries + 2 * index,
               (SIZE_T)(lines->Count - index) * 2 * sizeof(DWORD));
  lines->Entries[2 * index] = (DWORD)lines->TextUsed;
  lines->Entries[2 * index + 1] = (DWORD)length;
  lines->TextUsed += (SIZE_T)length + 1;
  ++lines->Count;
  return S_OK;
}

static HRESULT __stdcall ListAdd(IKestrinLines *self, const char *text, int length) {
  return ListInsert(self, ((KestrinLines *)self)->Count, text, length);
}

static HRESULT __stdcall ListUpdate(IKestrinLines *self) {
  (void)self;
  return S_OK;
}

/* Callers reach these by position, so the order must match the interface's table. */
static const IKestrinLinesVtbl listTable = {ListQueryInterface, ListReference, ListReference,
                                            ListGetCount,       ListAdd,       ListInsert,
                                            ListUpdate,         ListUpdate};

/* Overwrites the members without giving back pages; a list that holds lines is emptied with
   KestrinLinesFree. */
void KestrinLinesInit(KestrinLines *lines) {
  if (lines == NULL)
    return;
  ZeroMemory(lines, sizeof *lines);
  lines->Interface.lpVtbl = &listTable;
}

int KestrinLinesCount(const KestrinLines *lines) { return lines != NULL ? lines->Count : 0; }

const char *KestrinLinesGet(const KestrinLines *lines, int index, int *length) {
  if (lines == NULL || index < 0 || index >= lines->Count) {
    if (length != NULL)
      *length = 0;
    return NULL;
  }
  if (length != NULL)
    *length = (int)lines->Entries[2 * index + 1];
  return lines->Text + lines->Entries[2 * index];
}

void KestrinLinesFree(KestrinLines *lines) {
  if (lines == NULL)
    return;
  GivePages(lines->Text);
  GivePages(lines->Entries);
  /* Clears the freed pointers, so a second call finds only nulls. */
  KestrinLinesInit(lines);
}
