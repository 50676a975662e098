/*
 * kestrin_leaknotes.h - the leaks of a report in words a C or C++ user
 * recognises, and in groups: each leaked block noted while it still exists
 * (a C++ object by its dynamic type, a text, a Pascal dynamic array, its
 * first bytes; kestrin_names.h) with the heap it lies in, then written as a
 * line a leak beside the library's, or as groups by type, by size or by
 * heap, with their count and bytes, the largest total first.
 *
 * Part of the host kit: plain C, compiles as C and as C++ (add
 * kestrin_leaknotes.c, kestrin_heapnames.c and the names modules). It runs
 * in the process whose leaks it notes; its memory comes from the system
 * (never from a heap), so a list kept across a check adds nothing to the
 * logs. The check (kestrin_check.h) fills one when asked (NoteLeaks); a
 * host may also feed one the leak lines of its own report list, as long as
 * the blocks still exist.
 */
#ifndef KESTRIN_LEAKNOTES_H
#define KESTRIN_LEAKNOTES_H

#include "kestrin.h"

#ifdef __cplusplus
extern "C" {
#endif

#include "kestrin_names.h"

/* Bytes of the texts KestrinFormatNote writes, NUL included. */
#define KESTRIN_NOTE_LINE_CAPACITY (KESTRIN_NOTE_TEXT_CAPACITY + 96)

/* Note (of a block of Size bytes, KESTRIN_SIZE_UNKNOWN: not known) as a
   line shows it into Line ("C++ object app::Circle", "text \"...\"",
   "bytes 6C65616B ..."), and as the groups by type gather it into Type (the
   class name of an object; kind and size for other blocks), each
   KESTRIN_NOTE_LINE_CAPACITY bytes. Allocates nothing. */
void KestrinFormatNote(const KestrinNote *Note, SIZE_T Size, char *Line, char *Type);

typedef struct KestrinLeakNotes KestrinLeakNotes;

/* An empty list; null without memory. Heaps (Count handles, copied; may be
   null) are the heaps a block is looked for in, in this order; none: every
   heap of the process but Kestrin.dll's, as they are now. */
KestrinLeakNotes *KestrinLeakNotesNew(const HANDLE *Heaps, DWORD Count);
/* Gives back all its memory; null does nothing. */
void KestrinLeakNotesFree(KestrinLeakNotes *Notes);

/* Takes Text (Length bytes) when it is a leak line of the library's report
   (eight hexadecimal digits of address, a tab, the nine bytes: a size in
   them is the block's size, and nothing past it is read) and notes its
   block now. 1 when it was one, 0 when not, -1 without memory. */
int KestrinLeakNotesAddLine(KestrinLeakNotes *Notes, const char *Text, int Length);

/* Leaks taken, and the bytes of those whose size is known. */
void KestrinLeakNotesCounts(const KestrinLeakNotes *Notes, unsigned *Blocks,
                            unsigned long long *Bytes);

/* The note of leak Index (in the order taken) as a line's text, e.g.
   "C++ object app::OrderService" or "text \"leaked before exit\"", into
   Text (Capacity bytes, NUL included; GBK or ASCII); its heap's name into
   Heap (may be null). Returns the note's length, 0 when Index is out of
   range. */
int KestrinLeakNotesGet(const KestrinLeakNotes *Notes, unsigned Index, char *Text, int Capacity,
                        char *Heap, int HeapCapacity);

/* Adds a line a leak to Lines: the address, the size, the note and the
   heap (or "no heap looked at"), in the order taken:
       00BD0690        16  C++ object app::Circle  in heap 00DB0000 (the C run-time's heap, msvcrt.dll)
   Returns S_OK or the first failed HRESULT of Lines. */
HRESULT KestrinLeakNotesWrite(const KestrinLeakNotes *Notes, IKestrinLines *Lines);

/* The library's report (Count lines of Report, as KestrinLinesGet gives
   them) into Lines with each noted leak's note on a line of its own under
   the library's line, indented, after an arrow:
       00DC5220	       8 Ｂ	18F1BD00
               → C++ object app::OrderService
   The notes are matched to the leak lines in the order they were taken.
   Returns S_OK or the first failed HRESULT of Lines. */
HRESULT KestrinLeakNotesAnnotate(const KestrinLeakNotes *Notes, const char *const *Report,
                                 const int *Lengths, int Count, IKestrinLines *Lines);

/* What the groups gather. */
typedef enum KestrinGroupBy {
  KestrinGroupByType = 0, /* C++ objects by class; other blocks by kind and size */
  KestrinGroupBySize,     /* by size alone */
  KestrinGroupByHeap      /* by the heap they lie in, named */
} KestrinGroupBy;

/* Adds the groups to Lines: a heading with the counts, then a line a group,
   the largest total bytes first (then the most blocks, then by name), the
   first Top of them (0: all) and a line for the rest:
       Leaks by type: 197 blocks, 6,304 bytes in 12 groups, the largest total first:
              60 blocks         1920 bytes  app::Circle
   Nothing is added for an empty list. S_OK, E_INVALIDARG for an unknown By,
   E_OUTOFMEMORY, or the first failed HRESULT of Lines. */
HRESULT KestrinLeakNotesWriteGroups(const KestrinLeakNotes *Notes, KestrinGroupBy By, int Top,
                                    IKestrinLines *Lines);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_LEAKNOTES_H */
