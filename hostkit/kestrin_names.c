/*
 * kestrin_names.c - the tools' annotation of a block: its first bytes, and
 * what they are, tried in this order: a C++ object (Itanium, then MSVC run-
 * time type information), a Pascal dynamic array (when asked), the library's
 * counted string record, a text at the block's start, a text after an
 * 8-byte size header. Every read goes through kestrin_read.h; every pointer
 * followed is checked first for the kind of memory it must lie in, from the
 * section table of the module that holds it.
 */
#include "kestrin_names.h"

#include <string.h>

#include "kestrin_read.h"
#include "kestrin_typename.h"

/* The longest mangled or decorated name read. */
#define NAME_READ 1024
/* How far a text is looked for its zero byte: the whole block up to this,
   and this much when the block's size is not known. */
#define TEXT_SCAN_KNOWN 65536
#define TEXT_SCAN_UNKNOWN 4096
/* A text shows at least this many characters. */
#define TEXT_MIN_CHARS 4
/* The farthest a subobject lies from its object's start. */
#define MAX_SUBOBJECT_OFFSET 0x100000
/* The library's counted string record: reference count 0 to 9999, length
   1 to 8191 (its describer's bounds). */
#define RECORD_MAX_REFS 9999
#define RECORD_MAX_LENGTH 8191
/* The most bytes a record's block has past its zero byte (an allocator
   rounding its size up to 16). */
#define RECORD_SLACK 16
/* A Pascal dynamic array's reference count; a string's first word (code
   page and element size) is 65536 or more, so it is never taken for one. */
#define ARRAY_MAX_REFS 0xFFFF
/* The page size the reads are split by. */
#define PAGE 4096

static int IsAligned(ULONG_PTR address) { return address != 0 && (address & 3) == 0; }

static int ReadWords(ULONG_PTR address, ULONG_PTR *words, SIZE_T count) {
  return KestrinReadMemory((const void *)address, words, count * sizeof(ULONG_PTR));
}

/* The section of a loaded module that holds Length bytes at Address:
   1 with its characteristics, 0 when they lie in no module's image or not
   in one section. */
static int ImageSection(ULONG_PTR address, SIZE_T length, DWORD *characteristics) {
  MEMORY_BASIC_INFORMATION region;
  IMAGE_DOS_HEADER dos;
  DWORD signature;
  IMAGE_FILE_HEADER file;
  IMAGE_SECTION_HEADER sections[96];
  ULONG_PTR base, headers, rva;
  WORD i;
  if (length == 0 || address + length < address)
    return 0;
  if (VirtualQuery((const void *)address, &region, sizeof region) == 0 ||
      region.Type != MEM_IMAGE || region.AllocationBase == NULL)
    return 0;
  base = (ULONG_PTR)region.AllocationBase;
  if (!KestrinReadMemory((const void *)base, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
      dos.e_lfanew < (LONG)sizeof dos || dos.e_lfanew > PAGE)
    return 0;
  headers = base + (ULONG_PTR)dos.e_lfanew;
  if (!KestrinReadMemory((const void *)headers, &signature, sizeof signature) ||
      signature != IMAGE_NT_SIGNATURE ||
      !KestrinReadMemory((const void *)(headers + sizeof signature), &file, sizeof file) ||
      file.NumberOfSections == 0 || file.NumberOfSections > sizeof sections / sizeof sections[0] ||
      !KestrinReadMemory((const void *)(headers + sizeof signature + sizeof file +
                                        file.SizeOfOptionalHeader),
                         sections, file.NumberOfSections * sizeof sections[0]))
    return 0;
  rva = address - base;
  for (i = 0; i < file.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER *section = &sections[i];
    const ULONG_PTR size =
        section->Misc.VirtualSize != 0 ? section->Misc.VirtualSize : section->SizeOfRawData;
    if (rva >= section->VirtualAddress && rva - section->VirtualAddress < size) {
      if (length > size - (rva - section->VirtualAddress))
        return 0;
      *characteristics = section->Characteristics;
      return 1;
    }
  }
  return 0;
}

static int InImage(ULONG_PTR address, SIZE_T length) {
  DWORD characteristics;
  return IsAligned(address) && ImageSection(address, length, &characteristics);
}

/* Constant data of a module: readable, neither writable nor code. */
static int InReadOnlyData(ULONG_PTR address, SIZE_T length) {
  DWORD characteristics;
  return IsAligned(address) && ImageSection(address, length, &characteristics) &&
         (characteristics & IMAGE_SCN_MEM_READ) != 0 &&
         (characteristics & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE)) == 0;
}

/* The zero-terminated name at Address, read page by page, all of it inside
   one module's image: 1 when it fits Capacity bytes with its zero. */
static int ReadImageName(ULONG_PTR address, char *name, size_t capacity) {
  size_t done = 0;
  while (done < capacity) {
    const ULONG_PTR at = address + done;
    size_t chunk = (size_t)(PAGE - at % PAGE);
    const char *zero;
    if (chunk > capacity - done)
      chunk = capacity - done;
    if (!KestrinReadMemory((const void *)at, name + done, chunk))
      return 0;
    zero = (const char *)memchr(name + done, 0, chunk);
    if (zero != NULL) {
      DWORD characteristics;
      return ImageSection(address, (SIZE_T)(zero - name) + 1, &characteristics);
    }
    done += chunk;
  }
  return 0;
}

/* ---- Itanium ---------------------------------------------------------- */

/* The C++ run-time's records of class types: a polymorphic class's
   std::type_info is one of these three. */
static int IsClassTypeRecord(const char *name, int *kind) {
  static const char *const kRecords[] = {"N10__cxxabiv117__class_type_infoE",
                                         "N10__cxxabiv120__si_class_type_infoE",
                                         "N10__cxxabiv121__vmi_class_type_infoE"};
  int i;
  if (name[0] == '*')
    ++name;
  for (i = 0; i < 3; ++i)
    if (strcmp(name, kRecords[i]) == 0) {
      *kind = i;
      return 1;
    }
  return 0;
}

/* The type_info at TypeInfo, checked: its own table is a class type
   record's, and what that record says of the bases is plausible. Its
   mangled name goes to Mangled. */
static int ItaniumTypeInfo(ULONG_PTR typeInfo, char *mangled) {
  ULONG_PTR info[4], record, recordInfo[2];
  char recordName[64];
  int kind;
  if (!InImage(typeInfo, 2 * sizeof(ULONG_PTR)) || !ReadWords(typeInfo, info, 2))
    return 0;
  /* info[0]: the type_info's table; its [-1] the record's own type_info. */
  if (!InReadOnlyData(info[0] - sizeof(ULONG_PTR), 2 * sizeof(ULONG_PTR)) ||
      !ReadWords(info[0] - sizeof(ULONG_PTR), &record, 1) ||
      !InImage(record, 2 * sizeof(ULONG_PTR)) || !ReadWords(record, recordInfo, 2) ||
      !IsAligned(recordInfo[1]) || !ReadImageName(recordInfo[1], recordName, sizeof recordName) ||
      !IsClassTypeRecord(recordName, &kind))
    return 0;
  if (kind == 1 && !(InImage(typeInfo, 3 * sizeof(ULONG_PTR)) && ReadWords(typeInfo, info, 3) &&
                     InImage(info[2], 2 * sizeof(ULONG_PTR))))
    return 0; /* a single base: the base's type_info */
  if (kind == 2 && !(InImage(typeInfo, 4 * sizeof(ULONG_PTR)) && ReadWords(typeInfo, info, 4) &&
                     (info[2] & ~(ULONG_PTR)3) == 0 && info[3] >= 1 && info[3] <= 4096))
    return 0; /* several bases: flags, then their count */
  return IsAligned(info[1]) && ReadImageName(info[1], mangled, NAME_READ);
}

static size_t ItaniumName(ULONG_PTR table, SIZE_T size, char *name, size_t capacity,
                          SIZE_T *offset) {
  ULONG_PTR words[2];
  LONG_PTR offsetToTop;
  char mangled[NAME_READ];
  /* Offset to top and type_info before the table, and its first slot. */
  if (!InReadOnlyData(table - 2 * sizeof(ULONG_PTR), 3 * sizeof(ULONG_PTR)) ||
      !ReadWords(table - 2 * sizeof(ULONG_PTR), words, 2))
    return 0;
  offsetToTop = (LONG_PTR)words[0];
  if (offsetToTop > 0 || offsetToTop < -MAX_SUBOBJECT_OFFSET || (offsetToTop & 3) != 0 ||
      (size != KESTRIN_SIZE_UNKNOWN && offsetToTop != 0))
    return 0;
  if (!ItaniumTypeInfo(words[1], mangled))
    return 0;
  *offset = (SIZE_T)-offsetToTop;
  return KestrinDemangleClassName(mangled, name, capacity);
}

/* ---- MSVC ------------------------------------------------------------- */

/* The x86 records, as the compiler lays them out. */
typedef struct CompleteObjectLocator {
  DWORD Signature; /* 0 on x86 */
  DWORD Offset;    /* of this table's part in the complete object */
  DWORD ConstructorOffset;
  ULONG_PTR TypeDescriptor;
  ULONG_PTR ClassDescriptor;
} CompleteObjectLocator;

typedef struct ClassHierarchyDescriptor {
  DWORD Signature;
  DWORD Attributes; /* multiple, virtual, ambiguous inheritance */
  DWORD BaseClassCount;
  ULONG_PTR BaseClassArray;
} ClassHierarchyDescriptor;

/* A type descriptor: its table (type_info's), a spare word, the name. */
#define TYPE_DESCRIPTOR_NAME (2 * sizeof(ULONG_PTR))

static size_t MsvcName(ULONG_PTR table, SIZE_T size, char *name, size_t capacity,
                       SIZE_T *offset) {
  ULONG_PTR locatorAt, descriptor[2], base, baseType;
  CompleteObjectLocator locator;
  ClassHierarchyDescriptor hierarchy;
  char decorated[NAME_READ];
  if (!InReadOnlyData(table - sizeof(ULONG_PTR), 2 * sizeof(ULONG_PTR)) ||
      !ReadWords(table - sizeof(ULONG_PTR), &locatorAt, 1) ||
      !InReadOnlyData(locatorAt, sizeof locator) ||
      !KestrinReadMemory((const void *)locatorAt, &locator, sizeof locator))
    return 0;
  if (locator.Signature != 0 || locator.Offset >= MAX_SUBOBJECT_OFFSET || (locator.Offset & 3) != 0 ||
      locator.ConstructorOffset >= MAX_SUBOBJECT_OFFSET ||
      (size != KESTRIN_SIZE_UNKNOWN && locator.Offset != 0))
    return 0;
  /* The type descriptor may lie in writable data (its spare word caches
     the undecorated name); its own table is constant. */
  if (!InImage(locator.TypeDescriptor, TYPE_DESCRIPTOR_NAME) ||
      !ReadWords(locator.TypeDescriptor, descriptor, 2) ||
      !InReadOnlyData(descriptor[0], sizeof(ULONG_PTR)) ||
      !ReadImageName(locator.TypeDescriptor + TYPE_DESCRIPTOR_NAME, decorated, sizeof decorated))
    return 0;
  /* The first of the hierarchy's base classes is the class itself. */
  if (!InReadOnlyData(locator.ClassDescriptor, sizeof hierarchy) ||
      !KestrinReadMemory((const void *)locator.ClassDescriptor, &hierarchy, sizeof hierarchy) ||
      hierarchy.Signature != 0 || (hierarchy.Attributes & ~(DWORD)7) != 0 ||
      hierarchy.BaseClassCount == 0 || hierarchy.BaseClassCount > 4096 ||
      !InReadOnlyData(hierarchy.BaseClassArray, sizeof(ULONG_PTR)) ||
      !ReadWords(hierarchy.BaseClassArray, &base, 1) || !InReadOnlyData(base, sizeof(ULONG_PTR)) ||
      !ReadWords(base, &baseType, 1) || baseType != locator.TypeDescriptor)
    return 0;
  *offset = locator.Offset;
  return KestrinUndecorateClassName(decorated, name, capacity);
}

size_t KestrinObjectTypeName(const void *address, SIZE_T size, char *name, size_t capacity,
                             SIZE_T *offset, KestrinNoteAbi *abi) {
  ULONG_PTR table;
  SIZE_T at = 0;
  size_t length;
  KestrinNoteAbi which = KestrinAbiItanium;
  if (name == NULL || capacity == 0 || (size != KESTRIN_SIZE_UNKNOWN && size < sizeof table) ||
      !KestrinReadMemory(address, &table, sizeof table) || !IsAligned(table))
    return 0;
  length = ItaniumName(table, size, name, capacity, &at);
  if (length == 0) {
    which = KestrinAbiMsvc;
    length = MsvcName(table, size, name, capacity, &at);
  }
  if (length == 0)
    return 0;
  if (offset != NULL)
    *offset = at;
  if (abi != NULL)
    *abi = which;
  return length;
}

/* ---- texts ------------------------------------------------------------ */

/* Scans a text for its zero byte: ASCII letters and marks, tab and line
   ends, GBK's double bytes. */
typedef struct TextScan {
  SIZE_T Bytes;      /* before the zero byte, so far */
  SIZE_T Characters;
  int Lead;          /* the last byte was a GBK lead byte */
  int Ended, Bad;
} TextScan;

static void ScanByte(TextScan *scan, BYTE byte) {
  if (scan->Lead) {
    scan->Lead = 0;
    if (byte < 0x40 || byte == 0x7F || byte == 0xFF)
      scan->Bad = 1;
  } else if (byte == 0) {
    scan->Ended = 1;
    return;
  } else if (byte >= 0x81 && byte <= 0xFE) {
    scan->Lead = 1;
    ++scan->Characters;
  } else if ((byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\r' || byte == '\n') {
    if (scan->Bytes == 0 && byte < 0x20)
      scan->Bad = 1; /* a text begins with a character to see */
    ++scan->Characters;
  } else {
    scan->Bad = 1;
  }
  ++scan->Bytes;
}

/* The text at Address, its zero byte among the first Limit bytes: 1 and
   Note's text when it is one. */
static int TextAt(ULONG_PTR address, SIZE_T limit, KestrinNote *note) {
  TextScan scan;
  BYTE chunk[256];
  SIZE_T done = 0, kept = 0;
  memset(&scan, 0, sizeof scan);
  while (done < limit && !scan.Ended && !scan.Bad) {
    const ULONG_PTR at = address + done;
    SIZE_T size = sizeof chunk, i;
    if (size > PAGE - at % PAGE)
      size = PAGE - at % PAGE;
    if (size > limit - done)
      size = limit - done;
    if (!KestrinReadMemory((const void *)at, chunk, size))
      return 0;
    for (i = 0; i < size && !scan.Ended && !scan.Bad; ++i) {
      ScanByte(&scan, chunk[i]);
      /* Text keeps whole characters only. */
      if (!scan.Ended && !scan.Lead && scan.Bytes < KESTRIN_NOTE_TEXT_CAPACITY)
        kept = scan.Bytes;
      if (!scan.Ended && done + i < KESTRIN_NOTE_TEXT_CAPACITY - 1)
        note->Text[done + i] = (char)chunk[i];
    }
    done += size;
  }
  if (!scan.Ended || scan.Bad || scan.Lead || scan.Characters < TEXT_MIN_CHARS)
    return 0;
  if (kept > KESTRIN_NOTE_TEXT_CAPACITY - 1)
    kept = KESTRIN_NOTE_TEXT_CAPACITY - 1;
  note->Text[kept] = '\0';
  note->Count = scan.Bytes;
  note->Truncated = kept < scan.Bytes;
  return 1;
}

/* A text from Offset in the block, ending inside it. */
static int TextInBlock(ULONG_PTR address, SIZE_T size, SIZE_T offset, SIZE_T unknownLimit,
                       KestrinNote *note) {
  SIZE_T limit = unknownLimit;
  if (size != KESTRIN_SIZE_UNKNOWN) {
    if (size <= offset + TEXT_MIN_CHARS)
      return 0;
    limit = size - offset;
    if (limit > TEXT_SCAN_KNOWN)
      limit = TEXT_SCAN_KNOWN;
  }
  if (!TextAt(address + offset, limit, note))
    return 0;
  note->Offset = offset;
  return 1;
}

/* The embedded database's allocator puts the block's size (rounded up to
   8, as 64 bits) before what it hands out. */
static int TextAfterSizeHeader(ULONG_PTR address, SIZE_T size, KestrinNote *note) {
  DWORD header[2];
  if ((size != KESTRIN_SIZE_UNKNOWN && size <= sizeof header + TEXT_MIN_CHARS) ||
      !KestrinReadMemory((const void *)address, header, sizeof header) || header[1] != 0)
    return 0;
  if (size != KESTRIN_SIZE_UNKNOWN ? header[0] != size - sizeof header
                                   : header[0] <= TEXT_MIN_CHARS || header[0] > TEXT_SCAN_UNKNOWN)
    return 0;
  return TextInBlock(address, size, sizeof header, header[0], note);
}

/* The library's record: reference count, length, the characters, a zero
   byte, all inside the block. */
static int CountedString(ULONG_PTR address, SIZE_T size, KestrinNote *note) {
  DWORD header[2];
  BYTE end;
  SIZE_T kept, i;
  TextScan scan;
  if ((size != KESTRIN_SIZE_UNKNOWN && size < sizeof header + 2) ||
      !KestrinReadMemory((const void *)address, header, sizeof header) ||
      header[0] > RECORD_MAX_REFS || header[1] == 0 || header[1] > RECORD_MAX_LENGTH)
    return 0;
  /* A record fills its block, but for the allocator's rounding: a bigger
     block is a structure that begins with two small numbers. */
  if (size != KESTRIN_SIZE_UNKNOWN &&
      (size < sizeof header + header[1] + 1 || size - (sizeof header + header[1] + 1) >= RECORD_SLACK))
    return 0;
  kept = header[1] < KESTRIN_NOTE_TEXT_CAPACITY - 1 ? header[1] : KESTRIN_NOTE_TEXT_CAPACITY - 1;
  if (!KestrinReadMemory((const void *)(address + sizeof header), note->Text, kept) ||
      !KestrinReadMemory((const void *)(address + sizeof header + header[1]), &end, 1) ||
      end != 0)
    return 0;
  /* The characters read as a text does (a small count, a length of 3 and a
     pointer, whose top byte is zero, would pass the layout alone). */
  memset(&scan, 0, sizeof scan);
  for (i = 0; i < kept && !scan.Ended && !scan.Bad; ++i)
    ScanByte(&scan, (BYTE)note->Text[i]);
  if (scan.Ended || scan.Bad || (scan.Lead && kept == header[1]))
    return 0;
  note->Text[kept] = '\0';
  note->Count = header[1];
  note->Truncated = kept < header[1];
  return 1;
}

/* A Free Pascal dynamic array: reference count, high index, and exactly
   the elements after them, of 1, 2, 4, 8 or 16 bytes. */
static int DynamicArray(ULONG_PTR address, SIZE_T size, KestrinNote *note) {
  LONG header[2];
  SIZE_T count, payload;
  if (size == KESTRIN_SIZE_UNKNOWN || size <= sizeof header ||
      !KestrinReadMemory((const void *)address, header, sizeof header) || header[0] < 1 ||
      header[0] > ARRAY_MAX_REFS || header[1] < 0)
    return 0;
  count = (SIZE_T)header[1] + 1;
  payload = size - sizeof header;
  if (payload % count != 0)
    return 0;
  switch (payload / count) {
  case 1: case 2: case 4: case 8: case 16:
    break;
  default:
    return 0;
  }
  note->Count = count;
  note->ElementSize = payload / count;
  return 1;
}

/* The first bytes: up to 16, none past the block, as many as can be read
   (a block whose first page is readable shows at least what lies there). */
static void FirstBytes(ULONG_PTR address, SIZE_T size, KestrinNote *note) {
  SIZE_T count = sizeof note->Bytes;
  if (size < count)
    count = size;
  if (count > 0 && !KestrinReadMemory((const void *)address, note->Bytes, count)) {
    count = (SIZE_T)(PAGE - address % PAGE) < count ? (SIZE_T)(PAGE - address % PAGE) : 0;
    if (count > 0 && !KestrinReadMemory((const void *)address, note->Bytes, count))
      count = 0;
  }
  note->ByteCount = (DWORD)count;
}

KestrinNoteKind KestrinNoteBlock(const void *address, SIZE_T size, DWORD flags, KestrinNote *note) {
  const ULONG_PTR at = (ULONG_PTR)address;
  memset(note, 0, sizeof *note);
  FirstBytes(at, size, note);
  if (note->ByteCount == 0) {
    note->Kind = size == 0 ? KestrinNoteBytes : KestrinNoteUnreadable;
    return note->Kind;
  }
  if (KestrinObjectTypeName(address, size, note->Text, sizeof note->Text, &note->Offset,
                            &note->Abi) != 0)
    note->Kind = KestrinNoteObject;
  else if ((flags & KESTRIN_NOTE_PASCAL) != 0 && DynamicArray(at, size, note))
    note->Kind = KestrinNoteDynamicArray;
  else if (CountedString(at, size, note))
    note->Kind = KestrinNoteCountedString;
  else if (TextInBlock(at, size, 0, TEXT_SCAN_UNKNOWN, note) || TextAfterSizeHeader(at, size, note))
    note->Kind = KestrinNoteText;
  else
    note->Kind = KestrinNoteBytes;
  if (note->Kind == KestrinNoteBytes || note->Kind == KestrinNoteDynamicArray) {
    memset(note->Text, 0, sizeof note->Text);
    note->Offset = 0;
    note->Truncated = 0;
  }
  return note->Kind;
}
