/*
 * kestrin_heaplog.c - the heap-log writers of kestrin_heaplog.h.
 *
 * A walk first collects (address, size) pairs of busy blocks into a list on
 * pages of its own (VirtualAlloc), with the heap locked; the lines are then
 * formatted into a 64 KiB page buffer and written. Nothing here allocates
 * from a heap, so the writer never changes what it walks and works inside a
 * process whose heaps it must not disturb (an agent DLL in another program).
 * The log is deletion-pending until it is complete (kestrin_files.h).
 */
#include "kestrin_heaplog.h"
#include "kestrin_files.h"
#include "kestrin_pages.h"

#include <malloc.h>

#include "kestrin_guard.h"

/* The busy blocks seen so far: Count pairs of address and size. */
typedef struct BlockList {
  ULONG_PTR *Pairs;
  SIZE_T Count;
  SIZE_T Capacity; /* pairs */
} BlockList;

enum { FirstCapacity = 65536, WriteChunk = 65536, LineMax = KESTRIN_LOG_LINE_MAX };

static int Grow(BlockList *list) {
  SIZE_T capacity = list->Capacity == 0 ? (SIZE_T)FirstCapacity : list->Capacity * 2;
  ULONG_PTR *pairs;
  if (capacity < list->Capacity || capacity > ((SIZE_T)-1) / (2 * sizeof(ULONG_PTR)))
    return 0;
  pairs = (ULONG_PTR *)TakePages(capacity * 2 * sizeof(ULONG_PTR));
  if (pairs == NULL)
    return 0;
  if (list->Count != 0)
    CopyMemory(pairs, list->Pairs, list->Count * 2 * sizeof(ULONG_PTR));
  GivePages(list->Pairs);
  list->Pairs = pairs;
  list->Capacity = capacity;
  return 1;
}

/* Nonzero when Region is committed memory that can be read without a
   fault: a readable protection, neither no-access nor a guard page (which
   a read would disarm). */
static int ReadableRegion(const MEMORY_BASIC_INFORMATION *region) {
  return region->State == MEM_COMMIT && (region->Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0 &&
         (region->Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

/* ERROR_SUCCESS when every committed page of [Begin, End) can be read (pages
   not committed are not read by a walk), else ERROR_NOACCESS. */
static DWORD CommittedReadable(const BYTE *begin, const BYTE *end) {
  const BYTE *at = begin;
  while (at < end) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(at, &region, sizeof region) == 0)
      return ERROR_SUCCESS;
    if (region.State == MEM_COMMIT && !ReadableRegion(&region))
      return ERROR_NOACCESS;
    at = (const BYTE *)region.BaseAddress + region.RegionSize;
  }
  return ERROR_SUCCESS;
}

/* The heaps of the process as the system lists them now, on pages of their
   own. */
typedef struct HeapList {
  HANDLE *Handles;
  DWORD Count;
  DWORD Room;
} HeapList;

static int StillListed(HANDLE heap, HeapList *list);

/* What CollectBlocks returns when the heap's memory went during its walk. */
#define HeapFaulted ((DWORD)-1)

/* One walk of a heap, under the guard of CollectBlocks. */
typedef struct HeapWalkCall {
  HANDLE Heap;
  BlockList *List;
  DWORD Error;
  /* Levels of the heap's lock held by this thread for the walk: the
     writer's own, and the system's while HeapWalk runs (it locks the heap
     again for each call). */
  volatile int Locks;
} HeapWalkCall;

static void WalkLocked(void *context) {
  HeapWalkCall *walk = (HeapWalkCall *)context;
  PROCESS_HEAP_ENTRY entry;
  MEMORY_BASIC_INFORMATION first;
  /* The heap's own records, its lock among them, are where its handle
     points: readable, or the heap is gone (not committed) or cannot be
     walked. */
  if (VirtualQuery(walk->Heap, &first, sizeof first) == 0 || first.State != MEM_COMMIT) {
    walk->Error = ERROR_INVALID_HANDLE;
    return;
  }
  if (!ReadableRegion(&first)) {
    walk->Error = ERROR_NOACCESS;
    return;
  }
  SetLastError(ERROR_SUCCESS); /* a refusal that sets no error of its own */
  if (!HeapLock(walk->Heap)) {
    walk->Error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_HANDLE;
    return;
  }
  walk->Locks = 1;
  ZeroMemory(&entry, sizeof entry);
  for (;;) {
    BlockList *list = walk->List;
    BOOL walked;
    walk->Locks = 2;
    walked = HeapWalk(walk->Heap, &entry);
    walk->Locks = 1;
    if (!walked) {
      walk->Error = GetLastError();
      if (walk->Error == ERROR_NO_MORE_ITEMS)
        walk->Error = ERROR_SUCCESS;
      break;
    }
    /* The walk goes on into the region's blocks: a page of them that
       cannot be read (a program under a debugger may have such pages) ends
       it here, before the system's walk faults on it. */
    if ((entry.wFlags & PROCESS_HEAP_REGION) != 0) {
      walk->Error =
          CommittedReadable((const BYTE *)entry.lpData, (const BYTE *)entry.Region.lpLastBlock);
      if (walk->Error != ERROR_SUCCESS)
        break;
    }
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0 ||
        (entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE)) != 0)
      continue;
    if (list->Count == list->Capacity && !Grow(list)) {
      walk->Error = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    list->Pairs[2 * list->Count] = (ULONG_PTR)entry.lpData;
    list->Pairs[2 * list->Count + 1] = (ULONG_PTR)entry.cbData;
    ++list->Count;
  }
  HeapUnlock(walk->Heap);
  walk->Locks = 0;
}

static int IsMemoryFault(const EXCEPTION_RECORD *record, void *context) {
  (void)context;
  return record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
         record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
}

/* Appends the busy blocks of Heap to List, walking it under its lock. A
   fault of the walk is caught by the kit's guard and told apart by whether
   the heap is still there (Listed: a list to read the process's heaps into):
     - gone: another thread destroyed it while it was walked (HeapDestroy
       does not wait for the heap's lock), and the walk read memory given
       back to the system. Its lock went with its memory: HeapFaulted.
     - still there: a page of it that the checks before the walk did not
       see cannot be read. The lock levels the walk held are released, so
       that the heap's other users go on: ERROR_NOACCESS. */
static DWORD CollectBlocks(HANDLE heap, BlockList *list, HeapList *listed) {
  HeapWalkCall walk;
  KestrinGuardCall call;
  if (heap == NULL)
    return ERROR_INVALID_HANDLE;
  walk.Heap = heap;
  walk.List = list;
  walk.Error = ERROR_SUCCESS;
  walk.Locks = 0;
  call.Run = WalkLocked;
  call.Filter = IsMemoryFault;
  call.Unwound = NULL;
  call.Context = &walk;
  if (KestrinRunGuarded(&call, NULL))
    return walk.Error;
  if (walk.Locks == 0 || !StillListed(heap, listed))
    return HeapFaulted;
  for (; walk.Locks > 0; --walk.Locks)
    HeapUnlock(heap);
  return ERROR_NOACCESS;
}

static DWORD WriteAll(HANDLE file, const char *bytes, DWORD size) {
  DWORD written = 0;
  if (!WriteFile(file, bytes, size, &written, NULL))
    return GetLastError();
  return written == size ? ERROR_SUCCESS : ERROR_DISK_FULL;
}

enum { ProgressLines = 16384 };

/* ERROR_SUCCESS, or ERROR_CANCELLED when the options' progress says stop. */
static DWORD Report(const KestrinHeapLogOptions *options, DWORD phase, SIZE_T done) {
  if (options == NULL || options->Progress == NULL)
    return ERROR_SUCCESS;
  return options->Progress(options->Context, phase, done) ? ERROR_SUCCESS : ERROR_CANCELLED;
}

static DWORD WriteBlocks(HANDLE file, const BlockList *list, const KestrinHeapLogOptions *options) {
  char *chunk = (char *)TakePages(WriteChunk);
  DWORD used = 0, error = ERROR_SUCCESS;
  SIZE_T i;
  if (chunk == NULL)
    return ERROR_NOT_ENOUGH_MEMORY;
  for (i = 0; i < list->Count && error == ERROR_SUCCESS; ++i) {
    if (used > WriteChunk - LineMax) {
      error = WriteAll(file, chunk, used);
      used = 0;
    }
    used += (DWORD)KestrinFormatLogLine(chunk + used, list->Pairs[2 * i], list->Pairs[2 * i + 1]);
    if ((i + 1) % ProgressLines == 0 && error == ERROR_SUCCESS)
      error = Report(options, 2, i + 1);
  }
  if (error == ERROR_SUCCESS && used != 0)
    error = WriteAll(file, chunk, used);
  GivePages(chunk);
  if (error == ERROR_SUCCESS && options != NULL && options->LastLine != NULL)
    error = WriteAll(file, options->LastLine, (DWORD)lstrlenA(options->LastLine));
  return error;
}

/* Reads the process's heap list into List; 0 when the system refuses it or
   there is no memory for it. */
static int ListProcessHeaps(HeapList *list) {
  for (;;) {
    DWORD count;
    if (list->Handles == NULL) {
      list->Handles = (HANDLE *)TakePages(list->Room * sizeof(HANDLE));
      if (list->Handles == NULL)
        return 0;
    }
    count = GetProcessHeaps(list->Room, list->Handles);
    if (count == 0)
      return 0;
    if (count <= list->Room) {
      list->Count = count;
      return 1;
    }
    GivePages(list->Handles);
    list->Handles = NULL;
    list->Room = count + 16; /* heaps may come while we look */
  }
}

/* Nonzero while Heap is among the process's heaps and its first page (a
   heap's handle is the address of its own records) is still there. When the
   list cannot be read the heap counts as there: its walk then says what is
   wrong. */
static int StillListed(HANDLE heap, HeapList *list) {
  MEMORY_BASIC_INFORMATION region;
  DWORD i;
  if (!ListProcessHeaps(list))
    return 1;
  for (i = 0; i < list->Count; ++i)
    if (list->Handles[i] == heap)
      return VirtualQuery(heap, &region, sizeof region) != 0 && region.State == MEM_COMMIT;
  return 0;
}

/* An error of the heap itself, as against the writer's own (no memory for
   the walk, a stop asked for): the one the options' FailedHeap names. */
static int HeapsOwnError(DWORD error) {
  return error != ERROR_SUCCESS && error != ERROR_NOT_ENOUGH_MEMORY && error != ERROR_CANCELLED;
}

/* The heaps of one log. With SkipGone (the process's own heaps, which any
   thread may destroy meanwhile) a heap no longer listed when its turn comes,
   gone during its walk, or gone by the time its lock or walk fails, is left
   out with what was collected of it; otherwise (heaps the caller vouches
   for) every failure is the log's. A heap that is there and cannot be
   walked is the log's error either way. */
static DWORD CollectHeaps(const HANDLE *heaps, DWORD count, int skipGone, BlockList *list,
                          const KestrinHeapLogOptions *options) {
  HeapList listed = {NULL, 0, 64};
  DWORD error = ERROR_SUCCESS, i;
  for (i = 0; i < count && error == ERROR_SUCCESS; ++i) {
    const SIZE_T before = list->Count;
    if (!skipGone || StillListed(heaps[i], &listed)) {
      error = CollectBlocks(heaps[i], list, &listed);
      if (HeapsOwnError(error) && skipGone &&
          (error == HeapFaulted || !StillListed(heaps[i], &listed))) {
        list->Count = before;
        error = ERROR_SUCCESS;
      }
      if (error == HeapFaulted)
        error = ERROR_INVALID_HANDLE;
      if (HeapsOwnError(error) && options != NULL && options->FailedHeap != NULL)
        *options->FailedHeap = heaps[i];
    }
    /* One report per heap of the list, a heap left out included. */
    if (error == ERROR_SUCCESS)
      error = Report(options, 1, list->Count);
  }
  GivePages(listed.Handles);
  return error;
}

/* The blocks of Heaps into List, filtered as Options say. */
static DWORD CollectFiltered(const HANDLE *heaps, DWORD count, int skipGone, BlockList *list,
                             const KestrinHeapLogOptions *options) {
  DWORD error = CollectHeaps(heaps, count, skipGone, list, options);
  if (error == ERROR_SUCCESS && options != NULL && options->Filter != NULL && list->Count != 0) {
    const SIZE_T kept = options->Filter(options->Context, list->Pairs, list->Count);
    if (kept < list->Count)
      list->Count = kept;
  }
  return error;
}

/* Creates the log FileName into *File, marked for deletion in *Marked:
   until the log is complete it goes with the process, however that ends. */
static DWORD CreateLog(const char *fileName, HANDLE *file, BOOL *marked) {
  *file = CreateFileA(fileName, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (*file == INVALID_HANDLE_VALUE)
    return GetLastError();
  *marked = SetDeletePending(*file, TRUE);
  return ERROR_SUCCESS;
}

/* Writes List into the log File and closes it: kept when all went well,
   else deleted. */
static DWORD FinishLog(HANDLE file, BOOL marked, const char *fileName, const BlockList *list,
                       DWORD error, const KestrinHeapLogOptions *options) {
  if (error == ERROR_SUCCESS)
    error = WriteBlocks(file, list, options);
  if (error == ERROR_SUCCESS && options != NULL && options->Written != NULL)
    *options->Written = list->Count;
  if (error == ERROR_SUCCESS && marked && !SetDeletePending(file, FALSE))
    error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED;
  /* A delayed write can still fail at the close (a full network share). */
  if (!CloseHandle(file) && error == ERROR_SUCCESS)
    error = GetLastError();
  if (error != ERROR_SUCCESS)
    DeleteFileA(fileName);
  return error;
}

static DWORD WriteLog(const HANDLE *heaps, DWORD count, int skipGone, const char *fileName,
                      const KestrinHeapLogOptions *options) {
  BlockList list = {NULL, 0, 0};
  DWORD error;
  HANDLE file;
  BOOL marked = FALSE;
  if (options != NULL && options->FailedHeap != NULL)
    *options->FailedHeap = NULL;
  if (fileName == NULL || (heaps == NULL && count != 0))
    return ERROR_INVALID_PARAMETER;
  error = CreateLog(fileName, &file, &marked);
  if (error != ERROR_SUCCESS)
    return error;
  error = FinishLog(file, marked, fileName, &list,
                    CollectFiltered(heaps, count, skipGone, &list, options), options);
  GivePages(list.Pairs);
  return error;
}

DWORD KestrinCollectHeapsBlocks(const HANDLE *heaps, DWORD count,
                                const KestrinHeapLogOptions *options, KestrinHeapBlocks *blocks) {
  BlockList list = {NULL, 0, 0};
  DWORD error;
  if (blocks == NULL)
    return ERROR_INVALID_PARAMETER;
  blocks->Pairs = NULL;
  blocks->Count = 0;
  if (options != NULL && options->FailedHeap != NULL)
    *options->FailedHeap = NULL;
  if (heaps == NULL && count != 0)
    return ERROR_INVALID_PARAMETER;
  error = CollectFiltered(heaps, count, 0, &list, options);
  if (error != ERROR_SUCCESS) {
    GivePages(list.Pairs);
    return error;
  }
  blocks->Pairs = list.Pairs;
  blocks->Count = list.Count;
  return ERROR_SUCCESS;
}

DWORD KestrinWriteBlocksLog(const KestrinHeapBlocks *blocks, const char *fileName,
                            const KestrinHeapLogOptions *options) {
  BlockList list = {NULL, 0, 0};
  HANDLE file;
  BOOL marked = FALSE;
  DWORD error;
  if (blocks == NULL || fileName == NULL || (blocks->Pairs == NULL && blocks->Count != 0))
    return ERROR_INVALID_PARAMETER;
  list.Pairs = blocks->Pairs;
  list.Count = list.Capacity = blocks->Count;
  error = CreateLog(fileName, &file, &marked);
  return error != ERROR_SUCCESS ? error
                                : FinishLog(file, marked, fileName, &list, ERROR_SUCCESS, options);
}

void KestrinFreeHeapBlocks(KestrinHeapBlocks *blocks) {
  if (blocks == NULL)
    return;
  GivePages(blocks->Pairs);
  blocks->Pairs = NULL;
  blocks->Count = 0;
}

DWORD KestrinWriteHeapsLogEx(const HANDLE *heaps, DWORD count, const char *fileName,
                             const KestrinHeapLogOptions *options) {
  return WriteLog(heaps, count, 0, fileName, options);
}

DWORD KestrinWriteHeapsLog(const HANDLE *heaps, DWORD count, const char *fileName) {
  return KestrinWriteHeapsLogEx(heaps, count, fileName, NULL);
}

DWORD KestrinWriteHeapLog(HANDLE heap, const char *fileName) {
  return KestrinWriteHeapsLog(&heap, 1, fileName);
}

/* Nonzero when the readable pages of [Begin, Begin + Size) hold Value as an
   aligned word. Pages are checked with VirtualQuery first: a guard page is
   never touched. */
static int RangeHoldsWord(const BYTE *begin, SIZE_T size, ULONG_PTR value) {
  const BYTE *end = begin + size, *at = begin;
  while (at < end) {
    MEMORY_BASIC_INFORMATION region;
    const BYTE *regionEnd;
    if (VirtualQuery(at, &region, sizeof region) == 0)
      return 0;
    regionEnd = (const BYTE *)region.BaseAddress + region.RegionSize;
    if (regionEnd > end)
      regionEnd = end;
    if (ReadableRegion(&region)) {
      const ULONG_PTR *word = (const ULONG_PTR *)(((ULONG_PTR)at + sizeof(ULONG_PTR) - 1) &
                                                  ~(ULONG_PTR)(sizeof(ULONG_PTR) - 1));
      for (; (const BYTE *)(word + 1) <= regionEnd; ++word)
        if (*word == value)
          return 1;
    }
    at = regionEnd;
  }
  return 0;
}

/* The directories the loader and the resource functions read, whose
   sections hold no variables whatever their flags say: Wine's own DLLs mark
   the resources writable, and the imports lie in a writable section beside
   the import address table. Their bytes are tables, names and bitmaps, with
   words of every value (a name's hint beside the padding of the name before
   it reads as a heap's handle). */
static const int loaderDirectories[] = {IMAGE_DIRECTORY_ENTRY_EXPORT, IMAGE_DIRECTORY_ENTRY_IMPORT,
                                        IMAGE_DIRECTORY_ENTRY_RESOURCE, IMAGE_DIRECTORY_ENTRY_IAT,
                                        IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT};

static int HoldsLoaderDirectory(const IMAGE_NT_HEADERS *nt, const IMAGE_SECTION_HEADER *section) {
  size_t i;
  for (i = 0; i < sizeof loaderDirectories / sizeof loaderDirectories[0]; ++i) {
    const DWORD index = (DWORD)loaderDirectories[i];
    DWORD at;
    if (index >= nt->OptionalHeader.NumberOfRvaAndSizes)
      continue;
    at = nt->OptionalHeader.DataDirectory[index].VirtualAddress;
    if (at != 0 && nt->OptionalHeader.DataDirectory[index].Size != 0 && at >= section->VirtualAddress &&
        at - section->VirtualAddress < section->Misc.VirtualSize)
      return 1;
  }
  return 0;
}

int KestrinIsModuleHeap(HMODULE module, HANDLE heap) {
  const BYTE *base = (const BYTE *)module;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS *nt;
  const IMAGE_SECTION_HEADER *section;
  WORD i;
  if (module == NULL || heap == NULL || heap == GetProcessHeap() ||
      dos->e_magic != IMAGE_DOS_SIGNATURE)
    return 0;
  nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE)
    return 0;
  section = IMAGE_FIRST_SECTION(nt);
  for (i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section)
    if ((section->Characteristics & IMAGE_SCN_MEM_WRITE) != 0 && !HoldsLoaderDirectory(nt, section) &&
        RangeHoldsWord(base + section->VirtualAddress, section->Misc.VirtualSize, (ULONG_PTR)heap))
      return 1;
  return 0;
}

DWORD KestrinGetHostHeaps(HMODULE library, HANDLE *heaps, DWORD capacity) {
  HeapList all = {NULL, 0, 64};
  DWORD kept = 0, i;
  if (library == NULL)
    library = GetModuleHandleA("Kestrin.dll");
  if (!ListProcessHeaps(&all)) {
    if (all.Handles == NULL)
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    GivePages(all.Handles);
    return 0;
  }
  for (i = 0; i < all.Count; ++i) {
    if (library != NULL && KestrinIsModuleHeap(library, all.Handles[i]))
      continue;
    if (heaps != NULL && kept < capacity)
      heaps[kept] = all.Handles[i];
    ++kept;
  }
  GivePages(all.Handles);
  return kept;
}

DWORD KestrinWriteProcessHeapsLog(const char *fileName, HMODULE library) {
  return KestrinWriteProcessHeapsLogEx(fileName, library, NULL);
}

DWORD KestrinWriteProcessHeapsLogEx(const char *fileName, HMODULE library,
                                    const KestrinHeapLogOptions *options) {
  HANDLE *heaps = NULL;
  DWORD room = 64, count, error;
  for (;;) {
    heaps = (HANDLE *)TakePages(room * sizeof(HANDLE));
    if (heaps == NULL)
      return ERROR_NOT_ENOUGH_MEMORY;
    count = KestrinGetHostHeaps(library, heaps, room);
    if (count == 0) {
      error = GetLastError();
      GivePages(heaps);
      return error != ERROR_SUCCESS ? error : ERROR_INVALID_FUNCTION;
    }
    if (count <= room)
      break;
    GivePages(heaps);
    room = count + 16;
  }
  error = WriteLog(heaps, count, 1, fileName, options);
  GivePages(heaps);
  return error;
}

HANDLE KestrinGetCrtHeap(void) { return (HANDLE)_get_heap_handle(); }
