/*
 * kestrin_peimage.h - what the stack capture and the symbolizer read from a
 * module loaded in this process: its extent, its code, its unwind table
 * (.eh_frame) and its export directory, found through the image's own
 * headers in memory.
 *
 * Every offset is checked against the image's size before it is used, so a
 * damaged header gives "no such part", never a read outside the image. The
 * image itself must stay loaded while it is read: a caller that cannot know
 * that (another thread may unload it) reads under a structured-exception
 * guard.
 */
#ifndef KESTRIN_PEIMAGE_H
#define KESTRIN_PEIMAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestrinImage {
  uintptr_t Base;          /* where it is loaded (its module handle) */
  uint32_t Size;           /* SizeOfImage */
  uint32_t PreferredBase;  /* ImageBase of the headers: the addresses of its debug data */
  uint32_t CodeStart;      /* offsets from Base: the executable sections' span, */
  uint32_t CodeEnd;        /* empty (0, 0) when there is none */
  uint32_t EhFrame;        /* offset and size of the unwind table, 0 and 0 without */
  uint32_t EhFrameSize;
  uint32_t Exports;        /* offset and size of the export directory, 0 and 0 without */
  uint32_t ExportsSize;
  int HasCodeView;         /* its debug directory names a program database (PDB) */
} KestrinImage;

/* The image that holds Address: 1 and *Image filled, or 0 when Address lies
   in no mapped image or its headers are not those of a 32-bit PE image. */
int KestrinFindImage(const void *Address, KestrinImage *Image);

/* Reads the headers of the image loaded at Base; 0 as KestrinFindImage. */
int KestrinReadImage(uintptr_t Base, KestrinImage *Image);

/* The export nearest below Offset (from Base) in the image's code: 1, with
   its name (NUL-terminated, at most NameSize - 1 bytes, "#ordinal" for one
   exported by ordinal only) and its own offset; 0 when there is none. */
int KestrinNearestExport(const KestrinImage *Image, uint32_t Offset, char *Name, unsigned NameSize,
                         uint32_t *ExportOffset);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_PEIMAGE_H */
