/*
 * kestrin_sites.c - the site list of kestrin_sites.h.
 *
 * Everything lies in growing arrays of pages (kestrin_pages.h): the leaks,
 * the sites, the names of the frames once each, and the texts. A site is a
 * stack as it reads once named: two recorded stacks whose frames name the
 * same functions and lines (return addresses apart in one line) are one site.
 */
#include "kestrin_sites.h"

#include "kestrin_allocstacks.h"
#include "kestrin_hexkey.h"
#include "kestrin_pagearray.h"
#include "kestrin_stackwalk.h"
#include "kestrin_symbols.h"

#include <stdint.h>
#include <string.h>

typedef struct Leak {
  uintptr_t Address;
  uint32_t Size;
  uint32_t Site;
} Leak;

typedef struct Site {
  uint32_t Blocks;
  uint64_t Bytes;
  uint32_t Frames;     /* named frames, the allocator's own included */
  uint32_t FirstOwn;   /* the first frame that is not the allocator's */
  SIZE_T Names;        /* offset in Frames of its frames' name indexes */
  uint32_t Hash;
  uint32_t Stack;      /* a recorded stack of the site; 0 for the blocks without */
} Site;

/* A frame's names: short for a site's line, long for its stack. */
typedef struct FrameName {
  uintptr_t Address;
  SIZE_T Short, Long; /* offsets of NUL-ended GBK texts in Texts */
  int Allocator;      /* the allocator's own function */
} FrameName;

struct KestrinLeakSites {
  Pages Leaks;   /* Leak */
  Pages Sites;   /* Site, in the order shown once named */
  Pages Names;   /* FrameName */
  Pages Frames;  /* uint32_t name indexes of each site */
  Pages Texts;
  unsigned long long Bytes;
  int Named;
};

KestrinLeakSites *KestrinSitesNew(void) {
  return (KestrinLeakSites *)TakePages(sizeof(KestrinLeakSites));
}

void KestrinSitesFree(KestrinLeakSites *sites) {
  if (sites == NULL)
    return;
  GivePages(sites->Leaks.Data);
  GivePages(sites->Sites.Data);
  GivePages(sites->Names.Data);
  GivePages(sites->Frames.Data);
  GivePages(sites->Texts.Data);
  GivePages(sites);
}

int KestrinSitesAddLine(KestrinLeakSites *sites, const char *text, int length) {
  Leak leak;
  DWORD address;
  int i;
  if (sites == NULL || text == NULL || length < 9 || text[8] != '\t')
    return 0;
  if (!KestrinParseHexKey(text, &address))
    return 0;
  leak.Address = address;
  leak.Size = 0;
  for (i = 9; i < length && i < 18 && text[i] == ' '; ++i) {
  }
  for (; i < length && i < 18 && text[i] >= '0' && text[i] <= '9'; ++i)
    leak.Size = leak.Size * 10 + (uint32_t)(text[i] - '0');
  leak.Site = 0;
  if (AppendPages(&sites->Leaks, &leak, sizeof leak) == (SIZE_T)-1)
    return -1;
  sites->Bytes += leak.Size;
  return 1;
}

/* --- naming ---------------------------------------------------------- */

/* Appends UTF-8 Text as GBK (what GBK lacks as '?') and a NUL; its offset. */
static SIZE_T AppendGbk(Pages *texts, const char *text) {
  WCHAR wide[KESTRIN_SYMBOL_TEXT * 3];
  char gbk[KESTRIN_SYMBOL_TEXT * 6];
  int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, sizeof wide / sizeof wide[0]);
  if (count <= 0) {
    lstrcpynA(gbk, text, sizeof gbk);
  } else {
    count = WideCharToMultiByte(936, 0, wide, count, gbk, sizeof gbk, "?", NULL);
    if (count <= 0)
      lstrcpynA(gbk, text, sizeof gbk);
    else
      gbk[count - 1] = '\0';
  }
  return AppendPages(texts, gbk, strlen(gbk) + 1);
}

/* Whether Function is the allocator's own (the frames a site's line leaves out). */
static int IsAllocator(const char *function) {
  static const char *const names[] = {"malloc", "calloc", "realloc", "_strdup", "strdup",
                                      "_Znwj", "_Znaj", "_ZnwjRKSt9nothrow_t",
                                      "_ZnajRKSt9nothrow_t"};
  unsigned i;
  if (strncmp(function, "operator new", 12) == 0)
    return 1;
  for (i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(function, names[i]) == 0)
      return 1;
  return 0;
}

/* The index of Frame's names, named now when new; (uint32_t)-1 without memory.
   Frames are few next to the leaks: a linear search of the newest would be
   slow, so the names are found through Index (address → index + 1). */
typedef struct NameIndex {
  uint32_t *Slots;
  SIZE_T Size, Count;
} NameIndex;

static uint32_t NameFrame(KestrinLeakSites *sites, NameIndex *index, void *frame) {
  const uintptr_t address = (uintptr_t)frame;
  SIZE_T at;
  FrameName name;
  KestrinSymbol symbol;
  char text[4 * KESTRIN_SYMBOL_TEXT + 64];
  const FrameName *names;
  if (2 * (index->Count + 1) > index->Size) {
    const SIZE_T size = index->Size == 0 ? 4096 : 2 * index->Size;
    uint32_t *slots = (uint32_t *)TakePages(size * sizeof(uint32_t));
    SIZE_T i;
    if (slots == NULL)
      return (uint32_t)-1;
    names = (const FrameName *)sites->Names.Data;
    for (i = 0; i < index->Size; ++i)
      if (index->Slots[i] != 0) {
        SIZE_T to = (names[index->Slots[i] - 1].Address * 2654435761u) & (size - 1);
        while (slots[to] != 0)
          to = (to + 1) & (size - 1);
        slots[to] = index->Slots[i];
      }
    GivePages(index->Slots);
    index->Slots = slots;
    index->Size = size;
  }
  names = (const FrameName *)sites->Names.Data;
  for (at = (address * 2654435761u) & (index->Size - 1); index->Slots[at] != 0;
       at = (at + 1) & (index->Size - 1))
    if (names[index->Slots[at] - 1].Address == address)
      return index->Slots[at] - 1;

  memset(&symbol, 0, sizeof symbol);
  KestrinSymbolizeReturn(frame, &symbol);
  name.Address = address;
  name.Allocator = symbol.Function[0] != '\0' && IsAllocator(symbol.Function);
  KestrinFormatSymbol(&symbol, text, sizeof text);
  name.Long = AppendGbk(&sites->Texts, text);
  if (symbol.Function[0] != '\0') {
    const char *file = symbol.File;
    const char *p;
    for (p = symbol.File; *p != '\0'; ++p)
      if (*p == '\\' || *p == '/')
        file = p + 1;
    if (file[0] != '\0' && symbol.Line != 0)
      wsprintfA(text, "%s (%s:%u)%s%s", symbol.Function, file, symbol.Line,
                symbol.InlinedInto[0] != '\0' ? " in " : "", symbol.InlinedInto);
    else if (file[0] != '\0')
      wsprintfA(text, "%s (%s)%s%s", symbol.Function, file, symbol.InlinedInto[0] != '\0' ? " in " : "",
                symbol.InlinedInto);
    else
      wsprintfA(text, "%s (%s+0x%X)", symbol.Function, symbol.Module, (unsigned)symbol.ModuleOffset);
  } else {
    wsprintfA(text, "%s+0x%X", symbol.Module[0] != '\0' ? symbol.Module : "?",
              (unsigned)symbol.ModuleOffset);
  }
  name.Short = AppendGbk(&sites->Texts, text);
  if (name.Long == (SIZE_T)-1 || name.Short == (SIZE_T)-1 ||
      AppendPages(&sites->Names, &name, sizeof name) == (SIZE_T)-1)
    return (uint32_t)-1;
  index->Slots[at] = (uint32_t)(sites->Names.Used / sizeof name);
  ++index->Count;
  return index->Slots[at] - 1;
}

/* Two sites read the same when their frames' short names do. */
static int SameSite(const KestrinLeakSites *sites, const Site *a, const uint32_t *names,
                    uint32_t count) {
  const uint32_t *frames = (const uint32_t *)((const char *)sites->Frames.Data + a->Names);
  const FrameName *all = (const FrameName *)sites->Names.Data;
  const char *texts = (const char *)sites->Texts.Data;
  uint32_t i;
  if (a->Frames != count)
    return 0;
  for (i = 0; i < count; ++i)
    if (frames[i] != names[i] && strcmp(texts + all[frames[i]].Short, texts + all[names[i]].Short) != 0)
      return 0;
  return 1;
}

/* The site of stack Id (0: the blocks without), added when new; (uint32_t)-1
   without memory. StackSites maps ids already seen to sites. */
static uint32_t SiteOf(KestrinLeakSites *sites, NameIndex *names, unsigned id) {
  void *frames[KESTRIN_STACK_MAX_FRAMES];
  uint32_t indexes[KESTRIN_STACK_MAX_FRAMES];
  const unsigned count = KestrinAllocStackFrames(id, frames);
  uint32_t hash = 2166136261u, i, s;
  const FrameName *all;
  Site site;
  const uint32_t siteCount = (uint32_t)(sites->Sites.Used / sizeof(Site));
  for (i = 0; i < count; ++i) {
    indexes[i] = NameFrame(sites, names, frames[i]);
    if (indexes[i] == (uint32_t)-1)
      return (uint32_t)-1;
  }
  all = (const FrameName *)sites->Names.Data;
  for (i = 0; i < count; ++i) {
    const char *text = (const char *)sites->Texts.Data + all[indexes[i]].Short;
    for (; *text != '\0'; ++text)
      hash = (hash ^ (unsigned char)*text) * 16777619u;
  }
  for (s = 0; s < siteCount; ++s) {
    const Site *other = (const Site *)sites->Sites.Data + s;
    if (other->Hash == hash && (other->Stack != 0) == (id != 0) &&
        SameSite(sites, other, indexes, count))
      return s;
  }
  memset(&site, 0, sizeof site);
  site.Frames = count;
  site.Hash = hash;
  site.Stack = id;
  for (site.FirstOwn = 0; site.FirstOwn + 1 < count && all[indexes[site.FirstOwn]].Allocator;)
    ++site.FirstOwn;
  site.Names = AppendPages(&sites->Frames, indexes, count * sizeof(uint32_t));
  if (site.Names == (SIZE_T)-1 || AppendPages(&sites->Sites, &site, sizeof site) == (SIZE_T)-1)
    return (uint32_t)-1;
  return siteCount;
}

/* A map of stack ids to sites, so that each recorded stack is named once. */
typedef struct StackSites {
  uint32_t *Slots; /* pairs: id, site + 1 */
  SIZE_T Size, Count;
} StackSites;

static uint32_t *StackSlot(StackSites *map, uint32_t id) {
  SIZE_T at;
  if (2 * (map->Count + 1) > map->Size) {
    const SIZE_T size = map->Size == 0 ? 4096 : 2 * map->Size;
    uint32_t *slots = (uint32_t *)TakePages(size * 2 * sizeof(uint32_t));
    SIZE_T i;
    if (slots == NULL)
      return NULL;
    for (i = 0; i < map->Size; ++i)
      if (map->Slots[2 * i] != 0) {
        SIZE_T to = (map->Slots[2 * i] * 2654435761u) & (size - 1);
        while (slots[2 * to] != 0)
          to = (to + 1) & (size - 1);
        slots[2 * to] = map->Slots[2 * i];
        slots[2 * to + 1] = map->Slots[2 * i + 1];
      }
    GivePages(map->Slots);
    map->Slots = slots;
    map->Size = size;
  }
  for (at = (id * 2654435761u) & (map->Size - 1); map->Slots[2 * at] != 0 && map->Slots[2 * at] != id;
       at = (at + 1) & (map->Size - 1)) {
  }
  if (map->Slots[2 * at] == 0) {
    map->Slots[2 * at] = id;
    ++map->Count;
  }
  return &map->Slots[2 * at + 1];
}

/* Sorts the sites by total bytes, then blocks, largest first, renumbering the leaks. */
static int SortSites(KestrinLeakSites *sites) {
  const SIZE_T count = sites->Sites.Used / sizeof(Site);
  Site *all = (Site *)sites->Sites.Data;
  uint32_t *order, *place;
  Site *sorted;
  Leak *leaks = (Leak *)sites->Leaks.Data;
  SIZE_T i, j, leakCount = sites->Leaks.Used / sizeof(Leak);
  if (count < 2)
    return 1;
  order = (uint32_t *)TakePages(count * 2 * sizeof(uint32_t) + count * sizeof(Site));
  if (order == NULL)
    return 0;
  place = order + count;
  sorted = (Site *)(place + count);
  for (i = 0; i < count; ++i)
    order[i] = (uint32_t)i;
  /* Insertion into runs would do; a shell sort keeps it short and stable enough
     with the index as the last key. */
  for (SIZE_T gap = count / 2; gap > 0; gap /= 2)
    for (i = gap; i < count; ++i)
      for (j = i; j >= gap; j -= gap) {
        const Site *a = &all[order[j - gap]], *b = &all[order[j]];
        const int after = a->Bytes < b->Bytes ||
                          (a->Bytes == b->Bytes && (a->Blocks < b->Blocks ||
                                                    (a->Blocks == b->Blocks && order[j - gap] > order[j])));
        uint32_t swap;
        if (!after)
          break;
        swap = order[j];
        order[j] = order[j - gap];
        order[j - gap] = swap;
      }
  for (i = 0; i < count; ++i) {
    sorted[i] = all[order[i]];
    place[order[i]] = (uint32_t)i;
  }
  CopyMemory(all, sorted, count * sizeof(Site));
  for (i = 0; i < leakCount; ++i)
    leaks[i].Site = place[leaks[i].Site];
  GivePages(order);
  return 1;
}

int KestrinSitesName(KestrinLeakSites *sites) {
  NameIndex names = {NULL, 0, 0};
  StackSites stacks = {NULL, 0, 0};
  Leak *leaks;
  SIZE_T i, count;
  int ok = 1, opened;
  if (sites == NULL || sites->Named)
    return sites != NULL;
  count = sites->Leaks.Used / sizeof(Leak);
  opened = count != 0 && KestrinSymbolsOpen();
  for (i = 0; i < count && ok; ++i) {
    const unsigned id = KestrinAllocStackId((const void *)((Leak *)sites->Leaks.Data)[i].Address);
    uint32_t *slot = StackSlot(&stacks, id + 1); /* the blocks without a stack too */
    uint32_t site;
    Site *all;
    if (slot == NULL) {
      ok = 0;
      break;
    }
    if (*slot == 0) {
      site = SiteOf(sites, &names, opened ? id : 0);
      if (site == (uint32_t)-1) {
        ok = 0;
        break;
      }
      *slot = site + 1;
    }
    site = *slot - 1;
    leaks = (Leak *)sites->Leaks.Data;
    leaks[i].Site = site;
    all = (Site *)sites->Sites.Data;
    ++all[site].Blocks;
    all[site].Bytes += leaks[i].Size;
  }
  if (opened)
    KestrinSymbolsClose();
  GivePages(names.Slots);
  GivePages(stacks.Slots);
  sites->Named = 1;
  return ok && SortSites(sites);
}

void KestrinSitesCounts(const KestrinLeakSites *sites, unsigned *blocks, unsigned long long *bytes,
                        unsigned *count) {
  if (blocks != NULL)
    *blocks = sites != NULL ? (unsigned)(sites->Leaks.Used / sizeof(Leak)) : 0;
  if (bytes != NULL)
    *bytes = sites != NULL ? sites->Bytes : 0;
  if (count != NULL)
    *count = sites != NULL ? (unsigned)(sites->Sites.Used / sizeof(Site)) : 0;
}

/* --- the lines ------------------------------------------------------- */

/* "12 blocks, 1,032 bytes" */
static int Amount(char *text, unsigned long long blocks, unsigned long long bytes) {
  int length = GroupedNumber(text, blocks);
  length += wsprintfA(text + length, blocks == 1 ? " block, " : " blocks, ");
  length += GroupedNumber(text + length, bytes);
  length += wsprintfA(text + length, bytes == 1 ? " byte" : " bytes");
  return length;
}


static HRESULT Emit(IKestrinLines *lines, const KitLine *line) {
  return lines->lpVtbl->Add(lines, line->Text, line->Length);
}

HRESULT KestrinSitesWrite(const KestrinLeakSites *sites, const KestrinSiteOptions *options,
                          IKestrinLines *lines) {
  const SIZE_T count = sites != NULL ? sites->Sites.Used / sizeof(Site) : 0;
  const int top = options != NULL && options->Top > 0 && (SIZE_T)options->Top < count
                      ? options->Top
                      : (int)count;
  const int frames = options != NULL && options->Frames > 0 ? options->Frames : 3;
  const FrameName *names;
  const char *texts;
  KitLine line;
  char amount[96];
  HRESULT result;
  int s;
  if (count == 0 || lines == NULL)
    return S_OK;
  names = (const FrameName *)sites->Names.Data;
  texts = (const char *)sites->Texts.Data;
  line.Length = 0;
  line.Text[0] = '\0';
  Amount(amount, sites->Leaks.Used / sizeof(Leak), sites->Bytes);
  PutLine(&line, "Leaks by allocation site: ");
  PutLine(&line, amount);
  wsprintfA(amount, count == 1 ? " at 1 site" : " at %u sites", (unsigned)count);
  PutLine(&line, amount);
  PutLine(&line, count > 1 ? ", the largest total first:" : ":");
  if (FAILED(result = Emit(lines, &line)))
    return result;
  for (s = 0; s < top; ++s) {
    const Site *site = (const Site *)sites->Sites.Data + s;
    const uint32_t *indexes = (const uint32_t *)((const char *)sites->Frames.Data + site->Names);
    uint32_t f;
    line.Length = 0;
    PutLine(&line, "  ");
    Amount(amount, site->Blocks, site->Bytes);
    PutLine(&line, amount);
    if (site->Frames == 0) {
      PutLine(&line, ", with no recorded stack (not allocated through the C run-time while the check "
                 "recorded)");
    } else {
      PutLine(&line, ", allocated at ");
      for (f = site->FirstOwn; f < site->Frames && f < site->FirstOwn + (uint32_t)frames; ++f) {
        if (f != site->FirstOwn)
          PutLine(&line, " \xA1\xFB "); /* the arrow, in GBK as the library's lines */
        PutLine(&line, texts + names[indexes[f]].Short);
      }
    }
    if (FAILED(result = Emit(lines, &line)))
      return result;
    if (options != NULL && options->Stacks)
      for (f = 0; f < site->Frames; ++f) {
        line.Length = 0;
        PutLine(&line, "      ");
        PutLine(&line, texts + names[indexes[f]].Long);
        if (FAILED(result = Emit(lines, &line)))
          return result;
      }
  }
  if ((SIZE_T)top < count) {
    unsigned long long blocks = 0, bytes = 0;
    SIZE_T rest;
    for (rest = (SIZE_T)top; rest < count; ++rest) {
      blocks += ((const Site *)sites->Sites.Data)[rest].Blocks;
      bytes += ((const Site *)sites->Sites.Data)[rest].Bytes;
    }
    line.Length = 0;
    wsprintfA(amount, "  %u more sites: ", (unsigned)(count - (SIZE_T)top));
    PutLine(&line, amount);
    Amount(amount, blocks, bytes);
    PutLine(&line, amount);
    if (FAILED(result = Emit(lines, &line)))
      return result;
  }
  return S_OK;
}
