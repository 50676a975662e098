/*
 * kestrin_names.h - what a block of this process holds, in the words of the
 * language that made it: the dynamic type of a C++ object, the text of a C
 * string, a Pascal dynamic array with its element count, and the block's
 * first bytes, never a byte past its end.
 *
 * Part of the host kit (plain C, compiles as C and as C++; add
 * kestrin_names.c, kestrin_typename.c, kestrin_read.c and kestrin_guard.c).
 * It reads only through kestrin_read.h, so an address that is gone, freed
 * meanwhile or never was gives an answer, never a fault; it allocates
 * nothing and takes no lock, so an agent may call it inside the program it
 * checks, on any thread. The annotation is the tools' own: the library's
 * description of the block (GetMemoryDesc) is a separate thing.
 *
 * What a caller may rely on:
 *   - an object is named only when its first word points at a table of
 *     virtual functions that lies in the read-only data of a loaded module,
 *     with run-time type information behind it that passes every check of
 *     its layout, and a name that parses as the name of a class:
 *       Itanium (MinGW GCC, clang for MinGW): table[-1] is a std::type_info
 *         whose own table is that of one of the C++ run-time's class type
 *         records, table[-2] the offset to the top of the object;
 *       MSVC (x86): table[-1] is a complete object locator (signature 0)
 *         whose type descriptor is also the first entry of its class
 *         hierarchy's base classes.
 *     A class without virtual functions has no such table: it is not named.
 *   - text is shown only when it ends inside the block: a zero byte within
 *     Size bytes (or within 4096 bytes when the size is not known);
 *   - with a known Size, nothing past the block is read for the annotation
 *     and no byte past it is in Bytes.
 */
#ifndef KESTRIN_NAMES_H
#define KESTRIN_NAMES_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size when the block's size is not known. */
#define KESTRIN_SIZE_UNKNOWN ((SIZE_T)-1)

/* Flags: the block came from a Free Pascal program's memory manager (its
   log's table), so its dynamic arrays are looked for. Needs the size. */
#define KESTRIN_NOTE_PASCAL 0x1

/* What the block is taken for. */
typedef enum KestrinNoteKind {
  KestrinNoteUnreadable = 0, /* not even its first byte can be read */
  KestrinNoteBytes,          /* nothing better: Bytes alone */
  KestrinNoteObject,         /* a C++ object: Text is its dynamic type */
  KestrinNoteText,           /* a zero-terminated text: Text, from Offset */
  KestrinNoteCountedString,  /* reference count, length, characters, zero
                                byte (the library's string record), all
                                inside the block: Text */
  KestrinNoteDynamicArray    /* a Pascal dynamic array: reference count,
                                high index, Count elements of ElementSize */
} KestrinNoteKind;

/* Which run-time type information named an object. */
typedef enum KestrinNoteAbi { KestrinAbiNone = 0, KestrinAbiItanium, KestrinAbiMsvc } KestrinNoteAbi;

/* Bytes of Text, its zero byte included. */
#define KESTRIN_NOTE_TEXT_CAPACITY 256

typedef struct KestrinNote {
  KestrinNoteKind Kind;
  KestrinNoteAbi Abi;
  /* Object: how far the address lies inside the complete object (nonzero
     for the address of a secondary base's part; a block's start is always
     0). Text: the bytes before the text (0, or 8 after a size header). */
  SIZE_T Offset;
  /* Dynamic array: its elements and their size. Text and counted string:
     the text's length in bytes, all of it (Text may hold less). */
  SIZE_T Count;
  SIZE_T ElementSize;
  /* Nonzero when Text holds only the beginning of the text or name. */
  int Truncated;
  /* The block's first bytes: up to 16, none past the block's end, as many
     as can be read (ByteCount 0: Unreadable). */
  DWORD ByteCount;
  BYTE Bytes[16];
  /* Object: the class name (ASCII), e.g. `app::OrderService`; text: its
     bytes as they are (ASCII or GBK), zero-terminated; otherwise empty. */
  char Text[KESTRIN_NOTE_TEXT_CAPACITY];
} KestrinNote;

/* Looks at the block at Address of Size bytes (KESTRIN_SIZE_UNKNOWN: not
   known) in this process and fills *Note. Flags: KESTRIN_NOTE_* or 0.
   Returns Note->Kind. Never faults, whatever Address is. */
KestrinNoteKind KestrinNoteBlock(const void *Address, SIZE_T Size, DWORD Flags, KestrinNote *Note);

/* The dynamic type of the C++ object at Address (Size as above) into Name
   (Capacity bytes, NUL included): its length, or 0 when it is no object
   this module can name or the name does not fit. *Offset (when not null)
   gets the address's offset inside the complete object, *Abi (when not
   null) the layout that named it. */
size_t KestrinObjectTypeName(const void *Address, SIZE_T Size, char *Name, size_t Capacity,
                             SIZE_T *Offset, KestrinNoteAbi *Abi);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_NAMES_H */
