/*
 * kestrin_peimage.c - the image headers of kestrin_peimage.h.
 *
 * The unwind table's name, ".eh_frame", is longer than a section name's eight
 * bytes: the linker writes "/N", an offset in a string table that lies in the
 * file only, never in the mapped image. A section is taken for the table
 * when it is named ".eh_fram" or "/N", is not code, and begins with a common
 * information entry (a non-empty length, the id 0, version 1 or 3): no other
 * section a linker writes begins so.
 */
#include "kestrin_peimage.h"

#include <windows.h>
#include <stddef.h>
#include <string.h>

/* [Offset, Offset + Size) lies in [0, Limit). */
static int Inside(uint32_t Offset, uint32_t Size, uint32_t Limit) {
  return Offset <= Limit && Size <= Limit - Offset;
}

static int LooksLikeUnwindTable(const uint8_t *data, uint32_t size) {
  uint32_t length, id;
  if (size < 9)
    return 0;
  memcpy(&length, data, 4);
  memcpy(&id, data + 4, 4);
  return length != 0 && length != 0xFFFFFFFFu && length <= size - 4 && id == 0 &&
         (data[8] == 1 || data[8] == 3);
}

static int IsUnwindTableName(const BYTE *name) {
  if (memcmp(name, ".eh_fram", 8) == 0)
    return 1;
  if (name[0] != '/' || name[1] < '0' || name[1] > '9')
    return 0;
  for (int i = 2; i < IMAGE_SIZEOF_SHORT_NAME && name[i] != 0; ++i)
    if (name[i] < '0' || name[i] > '9')
      return 0;
  return 1;
}

int KestrinReadImage(uintptr_t Base, KestrinImage *Image) {
  const uint8_t *base = (const uint8_t *)Base;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  memset(Image, 0, sizeof *Image);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 || dos->e_lfanew > 0x10000)
    return 0;
  const IMAGE_NT_HEADERS32 *nt = (const IMAGE_NT_HEADERS32 *)(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
    return 0;
  uint32_t size = nt->OptionalHeader.SizeOfImage;
  uint32_t headersEnd = (uint32_t)dos->e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                        nt->FileHeader.SizeOfOptionalHeader;
  uint32_t sections = nt->FileHeader.NumberOfSections;
  if (!Inside(headersEnd, sections * (uint32_t)sizeof(IMAGE_SECTION_HEADER), size) ||
      nt->OptionalHeader.SizeOfHeaders > size)
    return 0;
  Image->Base = Base;
  Image->Size = size;
  Image->PreferredBase = nt->OptionalHeader.ImageBase;
  const IMAGE_SECTION_HEADER *section = (const IMAGE_SECTION_HEADER *)(base + headersEnd);
  for (uint32_t i = 0; i < sections; ++i, ++section) {
    uint32_t start = section->VirtualAddress, extent = section->Misc.VirtualSize;
    if (!Inside(start, extent, size) || extent == 0)
      continue;
    if (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) {
      if (Image->CodeEnd == 0 || start < Image->CodeStart)
        Image->CodeStart = start;
      if (start + extent > Image->CodeEnd)
        Image->CodeEnd = start + extent;
    } else if (Image->EhFrameSize == 0 && IsUnwindTableName(section->Name) &&
               LooksLikeUnwindTable(base + start, extent)) {
      Image->EhFrame = start;
      Image->EhFrameSize = extent;
    }
  }
  if (nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT) {
    const IMAGE_DATA_DIRECTORY *exports = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exports->Size >= sizeof(IMAGE_EXPORT_DIRECTORY) &&
        Inside(exports->VirtualAddress, exports->Size, size)) {
      Image->Exports = exports->VirtualAddress;
      Image->ExportsSize = exports->Size;
    }
  }
  if (nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_DEBUG) {
    const IMAGE_DATA_DIRECTORY *debug = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    if (Inside(debug->VirtualAddress, debug->Size, size)) {
      const IMAGE_DEBUG_DIRECTORY *entry = (const IMAGE_DEBUG_DIRECTORY *)(base + debug->VirtualAddress);
      for (uint32_t i = 0; i < debug->Size / sizeof *entry; ++i)
        if (entry[i].Type == IMAGE_DEBUG_TYPE_CODEVIEW)
          Image->HasCodeView = 1;
    }
  }
  return 1;
}

int KestrinFindImage(const void *Address, KestrinImage *Image) {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(Address, &region, sizeof region) != sizeof region || region.State != MEM_COMMIT ||
      region.Type != MEM_IMAGE || region.AllocationBase == NULL)
    return 0;
  /* The headers' page must be readable before they are read. */
  MEMORY_BASIC_INFORMATION headers;
  if (VirtualQuery(region.AllocationBase, &headers, sizeof headers) != sizeof headers ||
      headers.State != MEM_COMMIT || (headers.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
    return 0;
  if (!KestrinReadImage((uintptr_t)region.AllocationBase, Image))
    return 0;
  return (uintptr_t)Address - Image->Base < Image->Size;
}

static void CopyName(char *target, unsigned size, const uint8_t *base, uint32_t rva, uint32_t limit) {
  unsigned n = 0;
  while (n + 1 < size && rva + n < limit && base[rva + n] != 0) {
    target[n] = (char)base[rva + n];
    ++n;
  }
  target[n] = 0;
}

int KestrinNearestExport(const KestrinImage *Image, uint32_t Offset, char *Name, unsigned NameSize,
                         uint32_t *ExportOffset) {
  const uint8_t *base = (const uint8_t *)Image->Base;
  if (Image->ExportsSize == 0 || NameSize == 0)
    return 0;
  const IMAGE_EXPORT_DIRECTORY *directory = (const IMAGE_EXPORT_DIRECTORY *)(base + Image->Exports);
  uint32_t functions = directory->NumberOfFunctions, names = directory->NumberOfNames;
  if (functions > Image->Size / 4 || names > Image->Size / 4 ||
      !Inside(directory->AddressOfFunctions, functions * 4, Image->Size) ||
      !Inside(directory->AddressOfNames, names * 4, Image->Size) ||
      !Inside(directory->AddressOfNameOrdinals, names * 2, Image->Size))
    return 0;
  const uint32_t *addresses = (const uint32_t *)(base + directory->AddressOfFunctions);
  const uint32_t *nameRvas = (const uint32_t *)(base + directory->AddressOfNames);
  const uint16_t *ordinals = (const uint16_t *)(base + directory->AddressOfNameOrdinals);
  uint32_t best = 0, bestIndex = 0;
  int found = 0;
  for (uint32_t i = 0; i < functions; ++i) {
    uint32_t rva = addresses[i];
    /* A forwarder points into the export directory; it is no code. */
    if (rva == 0 || rva > Offset || rva < Image->CodeStart || rva >= Image->CodeEnd)
      continue;
    if (!found || rva > best) {
      best = rva;
      bestIndex = i;
      found = 1;
    }
  }
  if (!found)
    return 0;
  *ExportOffset = best;
  for (uint32_t i = 0; i < names; ++i)
    if (ordinals[i] == bestIndex) {
      CopyName(Name, NameSize, base, nameRvas[i], Image->Size);
      if (Name[0] != 0)
        return 1;
    }
  char ordinal[16];
  wsprintfA(ordinal, "#%u", (unsigned)(bestIndex + directory->Base));
  CopyName(Name, NameSize, (const uint8_t *)ordinal, 0, sizeof ordinal);
  return 1;
}
