/*
 * kestrin_btglue.c - the system side of libbacktrace as the kit builds it:
 * in place of the library's alloc.c, posix.c and read.c.
 *
 *   - memory from the kit's private heap (kestrin_stackheap.h), never the
 *     C run-time's;
 *   - files opened by their UTF-8 names through CreateFileW (any folder
 *     name of any locale), and only the name the kit asked for: a failure
 *     is final, so the library never goes on to guess other paths;
 *   - views mapped from the file (MapViewOfFile) after their extent is
 *     checked against the file's size, so a header that points past the
 *     end gives an error instead of a read outside the view. Views are
 *     listed so that the symbolizer's last close can unmap those the
 *     library keeps for good.
 *
 * Descriptors index a small table of open files; the symbolizer calls the
 * library one call at a time, so the table needs no lock.
 */
#include "config.h"

#include <windows.h>
#include <errno.h>
#include <string.h>

#include "backtrace.h"
#include "internal.h"
#include "kestrin_btglue.h"
#include "kestrin_stackheap.h"

void *backtrace_alloc(struct backtrace_state *state ATTRIBUTE_UNUSED, size_t size,
                      backtrace_error_callback error_callback, void *data) {
  void *block = KestrinStackAlloc(size);
  if (block == NULL && error_callback != NULL)
    error_callback(data, "out of memory", ENOMEM);
  return block;
}

void backtrace_free(struct backtrace_state *state ATTRIBUTE_UNUSED, void *p, size_t size ATTRIBUTE_UNUSED,
                    backtrace_error_callback error_callback ATTRIBUTE_UNUSED, void *data ATTRIBUTE_UNUSED) {
  KestrinStackFree(p);
}

void *backtrace_vector_grow(struct backtrace_state *state ATTRIBUTE_UNUSED, size_t size,
                            backtrace_error_callback error_callback, void *data,
                            struct backtrace_vector *vec) {
  if (size > vec->alc) {
    size_t alc = vec->size == 0 ? 32 * size : vec->size >= 4096 ? vec->size + 4096 : 2 * vec->size;
    if (alc < vec->size + size)
      alc = vec->size + size;
    void *base = KestrinStackRealloc(vec->base, alc);
    if (base == NULL) {
      error_callback(data, "out of memory", ENOMEM);
      return NULL;
    }
    vec->base = base;
    vec->alc = alc - vec->size;
  }
  void *ret = (char *)vec->base + vec->size;
  vec->size += size;
  vec->alc -= size;
  return ret;
}

void *backtrace_vector_finish(struct backtrace_state *state, struct backtrace_vector *vec,
                              backtrace_error_callback error_callback, void *data) {
  if (!backtrace_vector_release(state, vec, error_callback, data))
    return NULL;
  void *ret = vec->base;
  vec->base = NULL;
  vec->size = 0;
  vec->alc = 0;
  return ret;
}

int backtrace_vector_release(struct backtrace_state *state ATTRIBUTE_UNUSED, struct backtrace_vector *vec,
                             backtrace_error_callback error_callback, void *data) {
  vec->alc = 0;
  if (vec->size == 0) {
    KestrinStackFree(vec->base);
    vec->base = NULL;
    return 1;
  }
  void *base = KestrinStackRealloc(vec->base, vec->size);
  if (base == NULL) {
    error_callback(data, "out of memory", ENOMEM);
    return 0;
  }
  vec->base = base;
  return 1;
}

/* ---- files ---- */

#define OPEN_FILES 8

typedef struct ViewedFile {
  HANDLE File, Mapping;
  ULONGLONG Size;
} ViewedFile;

static ViewedFile files[OPEN_FILES];

typedef struct MappedView {
  struct MappedView *Next;
  void *Base;
} MappedView;

static MappedView *views;

int backtrace_open(const char *filename, backtrace_error_callback error_callback, void *data,
                   int *does_not_exist) {
  WCHAR wide[MAX_PATH * 2];
  if (does_not_exist != NULL)
    *does_not_exist = 0;
  int slot = 0;
  while (slot < OPEN_FILES && files[slot].File != NULL)
    ++slot;
  if (slot == OPEN_FILES || filename == NULL ||
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, filename, -1, wide, MAX_PATH * 2) == 0) {
    error_callback(data, "cannot open the module's file", 0);
    return -1;
  }
  HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  LARGE_INTEGER size;
  if (file == INVALID_HANDLE_VALUE) {
    error_callback(data, "cannot open the module's file", 0);
    return -1;
  }
  HANDLE mapping = NULL;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0)
    mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
  if (mapping == NULL) {
    CloseHandle(file);
    error_callback(data, "cannot map the module's file", 0);
    return -1;
  }
  files[slot].File = file;
  files[slot].Mapping = mapping;
  files[slot].Size = (ULONGLONG)size.QuadPart;
  return slot;
}

int backtrace_close(int descriptor, backtrace_error_callback error_callback, void *data) {
  if (descriptor < 0 || descriptor >= OPEN_FILES || files[descriptor].File == NULL) {
    error_callback(data, "closing a file that is not open", 0);
    return 0;
  }
  CloseHandle(files[descriptor].Mapping);
  CloseHandle(files[descriptor].File);
  files[descriptor].File = NULL;
  files[descriptor].Mapping = NULL;
  return 1;
}

int backtrace_get_view(struct backtrace_state *state ATTRIBUTE_UNUSED, int descriptor, off_t offset,
                       uint64_t size, backtrace_error_callback error_callback, void *data,
                       struct backtrace_view *view) {
  SYSTEM_INFO system;
  if (descriptor < 0 || descriptor >= OPEN_FILES || files[descriptor].File == NULL || offset < 0 ||
      size == 0 || (uint64_t)offset > files[descriptor].Size ||
      size > files[descriptor].Size - (uint64_t)offset || size > 0x40000000u) {
    error_callback(data, "the module's file is too short for its headers", 0);
    return 0;
  }
  GetSystemInfo(&system);
  uint64_t start = (uint64_t)offset - (uint64_t)offset % system.dwAllocationGranularity;
  size_t delta = (size_t)((uint64_t)offset - start);
  MappedView *record = (MappedView *)KestrinStackAlloc(sizeof *record);
  void *base = record == NULL ? NULL
                              : MapViewOfFile(files[descriptor].Mapping, FILE_MAP_READ, (DWORD)(start >> 32),
                                              (DWORD)start, delta + (size_t)size);
  if (base == NULL) {
    KestrinStackFree(record);
    error_callback(data, "cannot map a view of the module's file", 0);
    return 0;
  }
  record->Base = base;
  record->Next = views;
  views = record;
  view->base = base;
  view->data = (const char *)base + delta;
  view->len = delta + (size_t)size;
  return 1;
}

void backtrace_release_view(struct backtrace_state *state ATTRIBUTE_UNUSED, struct backtrace_view *view,
                            backtrace_error_callback error_callback ATTRIBUTE_UNUSED,
                            void *data ATTRIBUTE_UNUSED) {
  for (MappedView **link = &views; *link != NULL; link = &(*link)->Next)
    if ((*link)->Base == view->base) {
      MappedView *record = *link;
      *link = record->Next;
      UnmapViewOfFile(record->Base);
      KestrinStackFree(record);
      break;
    }
  view->data = NULL;
  view->base = NULL;
}

void KestrinBacktraceReleaseAll(void) {
  while (views != NULL) {
    MappedView *record = views;
    views = record->Next;
    UnmapViewOfFile(record->Base);
    KestrinStackFree(record);
  }
  for (int slot = 0; slot < OPEN_FILES; ++slot)
    if (files[slot].File != NULL) {
      CloseHandle(files[slot].Mapping);
      CloseHandle(files[slot].File);
      files[slot].File = NULL;
      files[slot].Mapping = NULL;
    }
}
