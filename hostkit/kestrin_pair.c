/*
 * kestrin_pair.c - the pairing of kestrin_pair.h.
 *
 * One read of each log, front to back in 256 KiB chunks, with lines split as
 * the library splits them (CR LF or a CR alone ends a line, a bare LF is an
 * ordinary byte, the last line may have no end); the search for a line's CR
 * (kestrin_bytesearch.h) makes a long run of zero bytes (the holes of a
 * sparse file) cost little beyond its read:
 *   1. the baseline: the keys of its entry lines, in order, into memory (the
 *      address of each, and beside it the bytes of each key that is no
 *      address in upper case); its addresses then sorted (radix) and
 *      counted: the table of distinct addresses, each with its count; each
 *      key that the locale must collate is looked up in the table through
 *      the locale's own comparison (the table's order is the locale's order,
 *      as the locale test has shown), and an address it collates equal to is
 *      marked undecided;
 *   2. the later log (or a walk's blocks, as the lines the kit's writer
 *      would write of them), written to its residual: a decided address takes its
 *      first k occurrences off its baseline count and keeps the rest; its
 *      keys that the locale must collate mark the table too, and should one
 *      mark an address anew, the pairing starts again (the baseline read
 *      again too) with a read of the later log that marks first;
 *   3. the baseline's residual, from the keys in memory: the first line of
 *      each address whose count is left above zero, and every key the
 *      pairing does not decide.
 * The residual logs are deletion-pending until they are complete
 * (kestrin_files.h).
 */
#include "kestrin_pair.h"
#include "kestrin_bytesearch.h"
#include "kestrin_files.h"
#include "kestrin_heaplog.h"
#include "kestrin_hexkey.h"
#include "kestrin_pages.h"

enum {
  KeyLength = KESTRIN_HEX_KEY_LENGTH,
  HeadLength = 9,          /* the key and its tab: all a line's kind depends on */
  ReadSize = 1 << 18,      /* bytes asked of the system per read */
  WriteSize = 1 << 16      /* bytes written to a residual log at a time */
};

/* The high bit of an address's count: some other key collates equal to it,
   so all its lines go to the library. */
#define UNDECIDED_ADDRESS 0x80000000u

/* ---- keys and the locale ------------------------------------------------------ */

static int Collate(const char *a, int lengthA, const char *b, int lengthB) {
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, lengthA, b, lengthB);
}

typedef enum LineKind {
  NoEntry,     /* not an entry line: the library passes over it */
  OtherLine,   /* a key with a zero byte: the locale alone compares it, with none of ours */
  AddressLine, /* eight hexadecimal digits: decided by value */
  CollatedLine /* eight bytes, no zero among them: the locale decides */
} LineKind;

/* The kind of a line from its first Length (at most HeadLength) bytes. A key
   with a zero byte ends there for the library, so it is shorter than eight
   and never equal to an address. */
static LineKind Classify(const BYTE *head, DWORD length, DWORD *address) {
  DWORD i;
  int zero = 0;
  if (length < HeadLength || head[KeyLength] != '\t')
    return NoEntry;
  for (i = 0; i < KeyLength; ++i) {
    if (head[i] == '\t')
      return NoEntry;
    zero |= head[i] == 0;
  }
  if (KestrinParseHexKey(head, address))
    return AddressLine;
  return zero ? OtherLine : CollatedLine;
}

/* ---- arrays --------------------------------------------------------------------- */

/* DWORDs in a reserved range, committed as they come; Add fails (0) when the
   range is full or memory is out. */
typedef struct WordArray {
  DWORD *Items;
  SIZE_T Count, Committed, Reserved;
} WordArray;

enum { CommitStep = 1 << 18 }; /* words: 1 MiB */

static int Reserve(WordArray *array, SIZE_T words) {
  array->Count = array->Committed = 0;
  array->Items = (DWORD *)VirtualAlloc(NULL, words * sizeof(DWORD), MEM_RESERVE, PAGE_READWRITE);
  array->Reserved = array->Items != NULL ? words : 0;
  return array->Items != NULL;
}

static int Add(WordArray *array, DWORD word) {
  if (array->Count == array->Committed) {
    SIZE_T more = array->Reserved - array->Committed;
    if (more > CommitStep)
      more = CommitStep;
    if (more == 0 || VirtualAlloc(array->Items + array->Committed, more * sizeof(DWORD), MEM_COMMIT,
                                  PAGE_READWRITE) == NULL)
      return 0;
    array->Committed += more;
  }
  array->Items[array->Count++] = word;
  return 1;
}

static void Release(WordArray *array) {
  GivePages(array->Items);
  array->Items = NULL;
  array->Count = array->Committed = array->Reserved = 0;
}

/* Sorts Count words of Items ascending, through Spare (as many words);
   returns whichever of the two holds the result. */
static DWORD *SortWords(DWORD *items, DWORD *spare, SIZE_T count) {
  SIZE_T histogram[4][256];
  SIZE_T i;
  int pass, b;
  ZeroMemory(histogram, sizeof histogram);
  for (i = 0; i < count; ++i)
    for (pass = 0; pass < 4; ++pass)
      ++histogram[pass][(items[i] >> (8 * pass)) & 0xFF];
  for (pass = 0; pass < 4; ++pass) {
    SIZE_T *bucket = histogram[pass], sum = 0;
    DWORD *swap;
    if (count == 0 || bucket[(items[0] >> (8 * pass)) & 0xFF] == count)
      continue; /* every word has the same byte here */
    for (b = 0; b < 256; ++b) {
      const SIZE_T n = bucket[b];
      bucket[b] = sum;
      sum += n;
    }
    for (i = 0; i < count; ++i)
      spare[bucket[(items[i] >> (8 * pass)) & 0xFF]++] = items[i];
    swap = items;
    items = spare;
    spare = swap;
  }
  return items;
}

/* The baseline's distinct addresses ascending, each with its count (and the
   UNDECIDED_ADDRESS mark), and where each bucket of addresses begins: the
   buckets split the addresses' range into about as many equal parts as
   there are addresses, so a look-up touches few cache lines however the
   later log is ordered. */
typedef struct AddressTable {
  DWORD *Addresses;
  DWORD *Counts;
  SIZE_T Size;
  DWORD Lowest; /* the smallest address */
  int Shift;    /* an address's bucket: (address - Lowest) >> Shift */
  SIZE_T Buckets;
  DWORD *Start; /* Buckets + 1 entries: Start[b] = first index of bucket b or later */
} AddressTable;

enum { MostBucketBits = 22 }; /* 16 MiB of bucket starts at most */

/* Sorts and counts the Count addresses in Items (Spare: as many words), and
   indexes them. Returns 0 when there is no memory for the index. */
static int BuildTable(AddressTable *table, DWORD *items, DWORD *spare, SIZE_T count) {
  DWORD *sorted = SortWords(items, spare, count);
  DWORD *counts = sorted == items ? spare : items;
  SIZE_T i, size = 0, bucket = 0;
  int bits = 0;
  for (i = 0; i < count; ++i) {
    if (size != 0 && sorted[size - 1] == sorted[i]) {
      ++counts[size - 1];
    } else {
      sorted[size] = sorted[i];
      counts[size] = 1;
      ++size;
    }
  }
  table->Addresses = sorted;
  table->Counts = counts;
  table->Size = size;
  table->Lowest = size != 0 ? sorted[0] : 0;
  while (bits < MostBucketBits && ((SIZE_T)1 << bits) < size)
    ++bits;
  table->Shift = 0;
  if (size != 0)
    while (table->Shift < 32 &&
           ((sorted[size - 1] - table->Lowest) >> table->Shift) >= ((DWORD)1 << bits))
      ++table->Shift;
  table->Buckets = size != 0 ? ((sorted[size - 1] - table->Lowest) >> table->Shift) + 1 : 0;
  table->Start = (DWORD *)TakePages((table->Buckets + 1) * sizeof(DWORD));
  if (table->Start == NULL)
    return 0;
  for (i = 0; i < size; ++i)
    while (bucket <= ((sorted[i] - table->Lowest) >> table->Shift))
      table->Start[bucket++] = (DWORD)i;
  while (bucket <= table->Buckets)
    table->Start[bucket++] = (DWORD)size;
  return 1;
}

/* The count of Address in the table, or null. */
static DWORD *CountOf(const AddressTable *table, DWORD address) {
  const SIZE_T bucket = (SIZE_T)((address - table->Lowest) >> table->Shift);
  SIZE_T low, high;
  if (address < table->Lowest || bucket >= table->Buckets)
    return NULL;
  low = table->Start[bucket];
  high = table->Start[bucket + 1];
  while (low < high) {
    const SIZE_T middle = low + (high - low) / 2;
    const DWORD at = table->Addresses[middle];
    if (at == address)
      return &table->Counts[middle];
    if (at < address)
      low = middle + 1;
    else
      high = middle;
  }
  return NULL;
}

/* Marks the address that Key (eight bytes) collates equal to, if the table
   holds one. The table's order is the locale's order of its addresses'
   texts, so one search finds it. Returns 2 when it marked an address not
   marked before, 1 when there was nothing new to mark, 0 when the locale's
   comparison fails (the library would take such a key as less than every
   other). */
static int MarkCollatedEqual(const AddressTable *table, const BYTE *key) {
  static const char digits[] = "0123456789ABCDEF";
  SIZE_T low = 0, high = table->Size;
  while (low < high) {
    const SIZE_T middle = low + (high - low) / 2;
    const DWORD address = table->Addresses[middle];
    char text[KeyLength];
    int i, order;
    for (i = 0; i < KeyLength; ++i)
      text[i] = digits[(address >> (4 * (KeyLength - 1 - i))) & 0xF];
    order = Collate((const char *)key, KeyLength, text, KeyLength);
    if (order == 0)
      return 0;
    if (order == CSTR_EQUAL) {
      const int marked = (table->Counts[middle] & UNDECIDED_ADDRESS) != 0;
      table->Counts[middle] |= UNDECIDED_ADDRESS;
      return marked ? 1 : 2;
    }
    if (order == CSTR_LESS_THAN)
      high = middle;
    else
      low = middle + 1;
  }
  return 1;
}

/* ---- reading and writing logs ------------------------------------------------ */

typedef struct LogWriter {
  HANDLE File;
  BYTE *Chunk;
  DWORD Used;
  DWORD Error;
  DWORD Lines;
  BOOL Marked; /* the file is marked for deletion until it is complete */
} LogWriter;

static void Flush(LogWriter *writer) {
  DWORD written = 0;
  if (writer->Used != 0 && writer->Error == ERROR_SUCCESS) {
    if (!WriteFile(writer->File, writer->Chunk, writer->Used, &written, NULL))
      writer->Error = GetLastError();
    else if (written != writer->Used)
      writer->Error = ERROR_DISK_FULL;
  }
  writer->Used = 0;
}

static void Put(LogWriter *writer, const BYTE *bytes, DWORD count) {
  while (count != 0) {
    DWORD room = WriteSize - writer->Used;
    if (room == 0) {
      Flush(writer);
      room = WriteSize;
    }
    if (room > count)
      room = count;
    CopyMemory(writer->Chunk + writer->Used, bytes, room);
    writer->Used += room;
    bytes += room;
    count -= room;
  }
}

typedef struct LogReader {
  HANDLE File;
  BYTE *Chunk;
  DWORD Next, End;
  int AfterCr; /* the last line ended with a CR: an LF right after it is part of that end */
  DWORD Error;
} LogReader;

static int Fill(LogReader *reader) {
  DWORD got = 0;
  if (reader->Error == ERROR_SUCCESS &&
      !ReadFile(reader->File, reader->Chunk, ReadSize, &got, NULL)) {
    reader->Error = GetLastError();
    got = 0;
  }
  reader->Next = 0;
  reader->End = got;
  return got != 0;
}

static DWORD Rewind(LogReader *reader) {
  reader->Next = reader->End = 0;
  reader->AfterCr = 0;
  if (SetFilePointer(reader->File, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR)
    reader->Error = GetLastError();
  return reader->Error;
}

static DWORD Word(const BYTE *bytes) {
  DWORD word;
  CopyMemory(&word, bytes, sizeof word);
  return word;
}

/* The offset of the first CR in Chunk from From on, or End. */
static DWORD FindCr(const BYTE *chunk, DWORD from, DWORD end) {
  return KestrinFindByte(chunk, from, end, '\r');
}

/* What a pass does with a line, seen by its first bytes (HeadLength, fewer
   when the line is shorter): nonzero writes the whole line to the pass's
   writer. */
typedef int (*LineDecision)(void *context, const BYTE *head, DWORD length);

/* Reads the next line and hands its head to Decide; a line it keeps is copied
   to Out (null: nothing is written) with CR LF. Returns 0 when no line is
   left (or a read failed: Reader->Error). */
static int NextLine(LogReader *reader, LineDecision decide, void *context, LogWriter *out) {
  static const BYTE lineEnd[2] = {'\r', '\n'};
  BYTE head[HeadLength];
  DWORD headLength = 0;
  int decided = 0, keep = 0;
  if (reader->Next == reader->End && !Fill(reader))
    return 0;
  if (reader->AfterCr) {
    reader->AfterCr = 0;
    if (reader->Chunk[reader->Next] == '\n' && ++reader->Next == reader->End && !Fill(reader))
      return 0;
  }
  {
    /* Nearly always the whole line and its CR lie in the chunk. */
    const BYTE *chunk = reader->Chunk;
    const DWORD stop = FindCr(chunk, reader->Next, reader->End);
    if (stop < reader->End) {
      const DWORD from = reader->Next, length = stop - from;
      const DWORD given = length < HeadLength ? length : (DWORD)HeadLength;
      if (decide(context, chunk + from, given) && out != NULL) {
        Put(out, chunk + from, length);
        Put(out, lineEnd, sizeof lineEnd);
        ++out->Lines;
      }
      reader->Next = stop + 1;
      reader->AfterCr = 1;
      return 1;
    }
  }
  for (;;) {
    const BYTE *chunk = reader->Chunk;
    DWORD from = reader->Next;
    const DWORD stop = FindCr(chunk, from, reader->End);
    if (!decided) {
      DWORD take = HeadLength - headLength;
      if (take > stop - from)
        take = stop - from;
      CopyMemory(head + headLength, chunk + from, take);
      headLength += take;
      from += take;
      if (headLength == HeadLength) {
        decided = 1;
        keep = decide(context, head, headLength) && out != NULL;
        if (keep)
          Put(out, head, headLength);
      }
    }
    if (keep)
      Put(out, chunk + from, stop - from);
    reader->Next = stop;
    if (stop < reader->End) {
      ++reader->Next; /* the CR */
      reader->AfterCr = 1;
      break;
    }
    if (!Fill(reader))
      break; /* the last line had no end */
  }
  if (!decided)
    keep = decide(context, head, headLength) && out != NULL;
  if (keep) {
    if (!decided)
      Put(out, head, headLength);
    Put(out, lineEnd, sizeof lineEnd);
    ++out->Lines;
  }
  return 1;
}

/* ---- the passes ------------------------------------------------------------------ */

typedef struct Pairing {
  AddressTable Table;
  WordArray Keys;  /* pass 1: one word per baseline entry line, in order: its address, or 0 */
  WordArray Texts; /* pass 1: the entry lines whose key is no address in upper case, in
                      order: three words each, the line's place in Keys and its key's bytes */
  DWORD *Sorted;   /* the baseline's addresses, sorted: then the table's addresses or counts */
  DWORD *Spare;    /* the sort's second array: as many words */
  SIZE_T AddressCount;
  int LaterMarked; /* the later log's keys the locale decides have marked the table */
  DWORD Error;
} Pairing;

/* True when an address's key, eight hexadecimal digits, has a letter in
   lower case (bits 6 and 5 both set: a digit has bit 6 clear, an upper-case
   letter bit 5). */
static int HasLowerCase(const BYTE *key) {
  const DWORD a = Word(key), b = Word(key + KeyLength / 2);
  return ((a & (a << 1)) | (b & (b << 1))) & 0x40404040u;
}

static int CollectBaseline(void *context, const BYTE *head, DWORD length) {
  Pairing *pairing = (Pairing *)context;
  DWORD address = 0;
  const LineKind kind = Classify(head, length, &address);
  const DWORD place = (DWORD)pairing->Keys.Count;
  if (kind == NoEntry)
    return 0;
  if (!Add(&pairing->Keys, kind == AddressLine ? address : 0))
    pairing->Error = ERROR_NOT_ENOUGH_MEMORY;
  else if (kind == AddressLine)
    ++pairing->AddressCount;
  if (pairing->Error == ERROR_SUCCESS && (kind != AddressLine || HasLowerCase(head)) &&
      (!Add(&pairing->Texts, place) || !Add(&pairing->Texts, Word(head)) ||
       !Add(&pairing->Texts, Word(head + KeyLength / 2))))
    pairing->Error = ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

/* The baseline's entry lines in order, from the keys that pass 1 kept. */
typedef struct KeyWalk {
  const Pairing *Pairing;
  SIZE_T Place, Text;
  BYTE Key[KeyLength];
  LineKind Kind;
  DWORD Address;
} KeyWalk;

/* The next entry line's key and kind; 0 when none is left. */
static int NextKey(KeyWalk *walk) {
  static const char digits[] = "0123456789ABCDEF";
  const WordArray *texts = &walk->Pairing->Texts;
  BYTE head[HeadLength];
  int i;
  if (walk->Place == walk->Pairing->Keys.Count)
    return 0;
  if (walk->Text < texts->Count && texts->Items[walk->Text] == walk->Place) {
    CopyMemory(head, &texts->Items[walk->Text + 1], KeyLength);
    head[KeyLength] = '\t';
    walk->Kind = Classify(head, HeadLength, &walk->Address);
    CopyMemory(walk->Key, head, KeyLength);
    walk->Text += 3;
  } else {
    walk->Kind = AddressLine;
    walk->Address = walk->Pairing->Keys.Items[walk->Place];
    for (i = 0; i < KeyLength; ++i)
      walk->Key[i] = (BYTE)digits[(walk->Address >> (4 * (KeyLength - 1 - i))) & 0xF];
  }
  ++walk->Place;
  return 1;
}

static int MarkFromLater(void *context, const BYTE *head, DWORD length) {
  Pairing *pairing = (Pairing *)context;
  DWORD address;
  if (Classify(head, length, &address) == CollatedLine &&
      MarkCollatedEqual(&pairing->Table, head) == 0)
    pairing->Error = ERROR_NOT_SUPPORTED;
  return 0;
}

/* Whether a later line of Address, decided by its value, goes into the
   residual: not when one of the baseline's occurrences, counted off here,
   matches it. */
static int KeepAddress(Pairing *pairing, DWORD address) {
  DWORD *count = CountOf(&pairing->Table, address);
  if (count == NULL || *count == 0 || (*count & UNDECIDED_ADDRESS) != 0)
    return 1;
  --*count; /* matched by one of the baseline's occurrences */
  return 0;
}

static int KeepLater(void *context, const BYTE *head, DWORD length) {
  Pairing *pairing = (Pairing *)context;
  DWORD address = 0;
  switch (Classify(head, length, &address)) {
  case AddressLine:
    break;
  case CollatedLine:
    /* Unless the later log's keys were marked first: one that marks an
       address now may come after lines of it decided already. */
    if (!pairing->LaterMarked) {
      /* A failed comparison fails the reading that marks first as well. */
      const int marked = MarkCollatedEqual(&pairing->Table, head);
      if (marked != 1)
        pairing->Error = marked == 0 ? ERROR_NOT_SUPPORTED : ERROR_RETRY;
    }
    return 1;
  case OtherLine:
    return 1;
  default:
    return 0;
  }
  return KeepAddress(pairing, address);
}

/* The later residual of Blocks, the later log of the kit's writer: each
   block's line as it writes it (an address in upper case, decided by its
   value), formatted only when kept. */
static DWORD KeepBlocks(Pairing *pairing, const KestrinHeapBlocks *blocks, LogWriter *out) {
  char line[KESTRIN_LOG_LINE_MAX];
  SIZE_T i;
  for (i = 0; i < blocks->Count && out->Error == ERROR_SUCCESS; ++i)
    if (KeepAddress(pairing, (DWORD)blocks->Pairs[2 * i])) {
      Put(out, (const BYTE *)line,
          (DWORD)KestrinFormatLogLine(line, blocks->Pairs[2 * i], blocks->Pairs[2 * i + 1]));
      ++out->Lines;
    }
  Flush(out);
  return out->Error;
}

/* The baseline's residual from the keys in memory: each line the library
   needs as its key and tab (the library reads no more of a baseline line). */
static DWORD WriteBaseline(Pairing *pairing, LogWriter *out) {
  static const BYTE tabAndEnd[3] = {'\t', '\r', '\n'};
  KeyWalk walk;
  ZeroMemory(&walk, sizeof walk);
  walk.Pairing = pairing;
  while (NextKey(&walk) && out->Error == ERROR_SUCCESS) {
    if (walk.Kind == AddressLine) {
      DWORD *count = CountOf(&pairing->Table, walk.Address);
      if (count == NULL || *count == 0)
        continue; /* matched, or its first line is written already */
      if ((*count & UNDECIDED_ADDRESS) == 0)
        *count = 0; /* left over: its first line is the one the library lists */
    }
    Put(out, walk.Key, KeyLength);
    Put(out, tabAndEnd, sizeof tabAndEnd);
    ++out->Lines;
  }
  Flush(out);
  return out->Error;
}

/* One pass over Reader from its start; Out may be null. */
static DWORD Pass(LogReader *reader, LineDecision decide, Pairing *pairing, LogWriter *out) {
  if (Rewind(reader) != ERROR_SUCCESS)
    return reader->Error;
  while (pairing->Error == ERROR_SUCCESS && NextLine(reader, decide, pairing, out))
    if (out != NULL && out->Error != ERROR_SUCCESS)
      return out->Error;
  if (out != NULL) {
    Flush(out);
    if (out->Error != ERROR_SUCCESS)
      return out->Error;
  }
  return reader->Error != ERROR_SUCCESS ? reader->Error : pairing->Error;
}

/* The most entry lines the baseline may hold: one per ten bytes (the
   shortest entry line and a CR), within what a 32-bit process can
   reserve. */
static SIZE_T KeyRoom(HANDLE file) {
  LARGE_INTEGER size;
  const LONGLONG most = 1 << 27; /* 512 MiB of keys */
  if (!GetFileSizeEx(file, &size))
    return 0;
  return (SIZE_T)(size.QuadPart / 10 + 1 < most ? size.QuadPart / 10 + 1 : most);
}

/* The most words of keys kept as bytes (three words each) that the baseline
   may hold: beyond this (four million keys that are no address in upper
   case) it is no heap's log, and the library compares it whole. */
#define TEXT_ROOM ((SIZE_T)3 << 22)

/* Later's lines come from Blocks where that is not null. */
static DWORD Pair(Pairing *pairing, LogReader *later, const KestrinHeapBlocks *blocks,
                  LogReader *baseline, LogWriter *laterOut, LogWriter *baselineOut) {
  DWORD error;
  KeyWalk walk;
  SIZE_T i = 0;
  const SIZE_T room = KeyRoom(baseline->File);
  if (room == 0)
    return GetLastError();
  if (!Reserve(&pairing->Keys, room) ||
      !Reserve(&pairing->Texts, room * 3 < TEXT_ROOM ? room * 3 : TEXT_ROOM))
    return ERROR_NOT_ENOUGH_MEMORY;
  error = Pass(baseline, &CollectBaseline, pairing, NULL);
  if (error != ERROR_SUCCESS)
    return error;
  pairing->Sorted = (DWORD *)TakePages((pairing->AddressCount + 1) * sizeof(DWORD));
  pairing->Spare = (DWORD *)TakePages((pairing->AddressCount + 1) * sizeof(DWORD));
  if (pairing->Sorted == NULL || pairing->Spare == NULL)
    return ERROR_NOT_ENOUGH_MEMORY;
  ZeroMemory(&walk, sizeof walk);
  walk.Pairing = pairing;
  while (NextKey(&walk))
    if (walk.Kind == AddressLine)
      pairing->Sorted[i++] = walk.Address;
  if (!BuildTable(&pairing->Table, pairing->Sorted, pairing->Spare, pairing->AddressCount))
    return ERROR_NOT_ENOUGH_MEMORY;
  ZeroMemory(&walk, sizeof walk);
  walk.Pairing = pairing;
  while (NextKey(&walk))
    if (walk.Kind == CollatedLine && MarkCollatedEqual(&pairing->Table, walk.Key) == 0)
      return ERROR_NOT_SUPPORTED;
  if (blocks != NULL)
    error = KeepBlocks(pairing, blocks, laterOut);
  else {
    if (pairing->LaterMarked)
      error = Pass(later, &MarkFromLater, pairing, NULL);
    if (error == ERROR_SUCCESS)
      error = Pass(later, &KeepLater, pairing, laterOut);
  }
  if (error == ERROR_SUCCESS)
    error = WriteBaseline(pairing, baselineOut);
  return error;
}

static void ReleasePairing(Pairing *pairing) {
  Release(&pairing->Keys);
  Release(&pairing->Texts);
  GivePages(pairing->Sorted);
  GivePages(pairing->Spare);
  GivePages(pairing->Table.Start);
  ZeroMemory(pairing, sizeof *pairing);
}

/* Empties a residual log for a new pairing. */
static DWORD Restart(LogWriter *writer) {
  writer->Used = writer->Lines = 0;
  if (writer->Error == ERROR_SUCCESS &&
      ((SetFilePointer(writer->File, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR) ||
       !SetEndOfFile(writer->File)))
    writer->Error = GetLastError();
  return writer->Error;
}

/* Creates a residual log into Writer, marked for deletion; ERROR_SUCCESS
   or the error. */
static DWORD CreateResidual(LogWriter *writer, const char *name) {
  writer->File = CreateFileA(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, NULL);
  if (writer->File == INVALID_HANDLE_VALUE)
    return GetLastError();
  writer->Marked = SetDeletePending(writer->File, TRUE);
  return ERROR_SUCCESS;
}

static void CloseFile(HANDLE *file, DWORD *error) {
  if (*file != INVALID_HANDLE_VALUE && !CloseHandle(*file) && *error == ERROR_SUCCESS)
    *error = GetLastError();
  *file = INVALID_HANDLE_VALUE;
}

/* Closes a residual log: kept (its mark cleared) while Error is
   ERROR_SUCCESS, else removed with its handle. */
static void CloseResidual(LogWriter *writer, DWORD *error) {
  if (writer->File != INVALID_HANDLE_VALUE && *error == ERROR_SUCCESS && writer->Marked &&
      !SetDeletePending(writer->File, FALSE))
    *error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED;
  CloseFile(&writer->File, error);
}

/* The pairing of two logs open for reading, once the locale allows it;
   every file it opens is closed again, whatever fails. */
static DWORD PairFiles(HANDLE laterLog, const KestrinHeapBlocks *blocks, HANDLE baselineLog,
                       const char *laterResidual, const char *baselineResidual,
                       KestrinPairCounts *counts) {
  Pairing pairing;
  LogReader later, baseline;
  LogWriter laterOut, baselineOut;
  BYTE *chunks;
  DWORD error = ERROR_SUCCESS;
  ZeroMemory(&pairing, sizeof pairing);
  ZeroMemory(&later, sizeof later);
  ZeroMemory(&baseline, sizeof baseline);
  ZeroMemory(&laterOut, sizeof laterOut);
  ZeroMemory(&baselineOut, sizeof baselineOut);
  laterOut.File = baselineOut.File = INVALID_HANDLE_VALUE;
  later.File = laterLog;
  baseline.File = baselineLog;
  chunks = (BYTE *)TakePages(2 * ReadSize + 2 * WriteSize);
  if (chunks == NULL)
    error = ERROR_NOT_ENOUGH_MEMORY;
  if (error == ERROR_SUCCESS) {
    later.Chunk = chunks;
    baseline.Chunk = chunks + ReadSize;
    laterOut.Chunk = chunks + 2 * ReadSize;
    baselineOut.Chunk = chunks + 2 * ReadSize + WriteSize;
    error = CreateResidual(&laterOut, laterResidual);
  }
  if (error == ERROR_SUCCESS)
    error = CreateResidual(&baselineOut, baselineResidual);
  if (error == ERROR_SUCCESS)
    error = Pair(&pairing, &later, blocks, &baseline, &laterOut, &baselineOut);
  if (error == ERROR_RETRY) {
    /* A key of the later log collates equal to one of the baseline's
       addresses: again, with the later log's keys marked first. */
    ReleasePairing(&pairing);
    pairing.LaterMarked = 1;
    error = Restart(&laterOut);
    if (error == ERROR_SUCCESS)
      error = Restart(&baselineOut);
    if (error == ERROR_SUCCESS)
      error = Pair(&pairing, &later, blocks, &baseline, &laterOut, &baselineOut);
  }
  ReleasePairing(&pairing);
  GivePages(chunks);
  CloseResidual(&laterOut, &error);
  CloseResidual(&baselineOut, &error);
  if (error == ERROR_SUCCESS && counts != NULL) {
    counts->LaterKept = laterOut.Lines;
    counts->BaselineKept = baselineOut.Lines;
  }
  return error;
}

static HANDLE OpenLog(const char *name) {
  return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                     FILE_FLAG_SEQUENTIAL_SCAN, NULL);
}

/* KestrinPairOpenLogs on the logs held or, where a handle is null, opened
   by name (and closed again); with Blocks, the later log's lines are
   theirs and no later file is read. */
static DWORD PairLogs(const char *laterLog, HANDLE laterFile, const KestrinHeapBlocks *blocks,
                      const char *baselineLog, HANDLE baselineFile, const char *laterResidual,
                      const char *baselineResidual, KestrinPairCounts *counts) {
  HANDLE later = laterFile, baseline = baselineFile;
  DWORD error = ERROR_SUCCESS;
  if (laterResidual == NULL || baselineResidual == NULL ||
      (later == NULL && laterLog == NULL && blocks == NULL) ||
      (baseline == NULL && baselineLog == NULL))
    return ERROR_INVALID_PARAMETER;
  /* The library makes the same test before it compares such keys by their
     values, so a decided pair of keys compares there as here. */
  if (!KestrinLocaleOrdersHexKeys(LOCALE_USER_DEFAULT))
    error = ERROR_NOT_SUPPORTED;
  /* Each open's own error: the second open would clear the first's. */
  if (error == ERROR_SUCCESS && later == NULL && blocks == NULL &&
      (later = OpenLog(laterLog)) == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    later = NULL;
  }
  if (error == ERROR_SUCCESS && baseline == NULL &&
      (baseline = OpenLog(baselineLog)) == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    baseline = NULL;
  }
  if (error == ERROR_SUCCESS)
    error = PairFiles(later, blocks, baseline, laterResidual, baselineResidual, counts);
  if (later != NULL && later != laterFile)
    CloseFile(&later, &error);
  if (baseline != NULL && baseline != baselineFile)
    CloseFile(&baseline, &error);
  if (error != ERROR_SUCCESS) {
    DeleteFileA(laterResidual);
    DeleteFileA(baselineResidual);
  }
  return error;
}

DWORD KestrinPairLogs(const char *laterLog, const char *baselineLog, const char *laterResidual,
                      const char *baselineResidual, KestrinPairCounts *counts) {
  if (laterLog == NULL || baselineLog == NULL)
    return ERROR_INVALID_PARAMETER;
  return PairLogs(laterLog, NULL, NULL, baselineLog, NULL, laterResidual, baselineResidual, counts);
}

DWORD KestrinPairHeapBlocks(const KestrinHeapBlocks *laterBlocks, const char *baselineLog,
                            const char *laterResidual, const char *baselineResidual,
                            KestrinPairCounts *counts) {
  if (laterBlocks == NULL || (laterBlocks->Pairs == NULL && laterBlocks->Count != 0) ||
      baselineLog == NULL)
    return ERROR_INVALID_PARAMETER;
  return PairLogs(NULL, NULL, laterBlocks, baselineLog, NULL, laterResidual, baselineResidual,
                  counts);
}

DWORD KestrinPairOpenLogs(HANDLE laterLog, HANDLE baselineLog, const char *laterResidual,
                          const char *baselineResidual, KestrinPairCounts *counts) {
  if (laterLog == NULL || laterLog == INVALID_HANDLE_VALUE || baselineLog == NULL ||
      baselineLog == INVALID_HANDLE_VALUE)
    return ERROR_INVALID_PARAMETER;
  return PairLogs(NULL, laterLog, NULL, NULL, baselineLog, laterResidual, baselineResidual, counts);
}

/* ---- the residual logs of a comparison ------------------------------------------ */

DWORD KestrinNewFileName(const char *folder, const char *prefix, char *name) {
  char temp[MAX_PATH + 1];
  if (folder == NULL) {
    const DWORD length = GetTempPathA(sizeof temp, temp);
    if (length == 0 || length >= sizeof temp)
      return length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
    folder = temp;
  }
  return GetTempFileNameA(folder, prefix, 0, name) != 0 ? ERROR_SUCCESS : GetLastError();
}

DWORD KestrinBeginComparedHeldLogs(KestrinComparedLogs *logs, const char *laterLog,
                                   HANDLE laterFile, const char *baselineLog, HANDLE baselineFile,
                                   const char *folder, int whole) {
  DWORD error;
  if (logs == NULL)
    return ERROR_INVALID_PARAMETER;
  logs->Later = laterLog;
  logs->Baseline = baselineLog;
  logs->Paired = 0;
  logs->LaterResidual[0] = logs->BaselineResidual[0] = '\0';
  if (whole)
    return ERROR_NOT_SUPPORTED;
  error = KestrinNewFileName(folder, "KPL", logs->LaterResidual);
  if (error == ERROR_SUCCESS) {
    error = KestrinNewFileName(folder, "KPB", logs->BaselineResidual);
    if (error != ERROR_SUCCESS)
      DeleteFileA(logs->LaterResidual);
  }
  if (error == ERROR_SUCCESS)
    error = PairLogs(laterLog, laterFile, NULL, baselineLog, baselineFile, logs->LaterResidual,
                     logs->BaselineResidual, NULL);
  if (error != ERROR_SUCCESS) {
    logs->LaterResidual[0] = logs->BaselineResidual[0] = '\0';
    return error;
  }
  logs->Later = logs->LaterResidual;
  logs->Baseline = logs->BaselineResidual;
  logs->Paired = 1;
  return ERROR_SUCCESS;
}

DWORD KestrinBeginComparedLogs(KestrinComparedLogs *logs, const char *laterLog,
                               const char *baselineLog, const char *folder, int whole) {
  return KestrinBeginComparedHeldLogs(logs, laterLog, NULL, baselineLog, NULL, folder, whole);
}

void KestrinEndComparedLogs(KestrinComparedLogs *logs) {
  if (logs == NULL || !logs->Paired)
    return;
  DeleteFileA(logs->LaterResidual);
  DeleteFileA(logs->BaselineResidual);
  logs->Paired = 0;
  logs->LaterResidual[0] = logs->BaselineResidual[0] = '\0';
}
