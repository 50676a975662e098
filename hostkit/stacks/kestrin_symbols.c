/*
 * kestrin_symbols.c - the symbolizer of kestrin_symbols.h.
 *
 * Each module met gets one record, kept until the last close: its image
 * (kestrin_peimage.h), its file's UTF-8 name, a libbacktrace state made on
 * first need and the fate of its PDB. libbacktrace reads the addresses of the
 * file (the headers' ImageBase plus an offset), so an address is moved from
 * where the module is loaded to where its file says it would be.
 *
 * Every call into libbacktrace or dbghelp runs under the kit's structured-
 * exception guard: a fault there (a file changed under its mapping, a flaw
 * of the reader) abandons that module's debug information for good.
 */
#include "kestrin_symbols.h"

#include "backtrace/kestrin_btglue.h"
#include "kestrin_peimage.h"
#include "kestrin_stackguard.h"
#include "kestrin_stackheap.h"

#include <windows.h>
#include <dbghelp.h>
#include <string.h>

#include "backtrace.h"

typedef struct SymbolModule {
  struct SymbolModule *Next;
  KestrinImage Image;
  char Path[MAX_PATH * 3];  /* UTF-8 */
  const char *Name;         /* its last part */
  struct backtrace_state *Dwarf;
  int DwarfTried, DwarfBroken, PdbTried, PdbLoaded;
} SymbolModule;

typedef BOOL(WINAPI *SymInitializeWFn)(HANDLE, PCWSTR, BOOL);
typedef BOOL(WINAPI *SymCleanupFn)(HANDLE);
typedef DWORD(WINAPI *SymSetOptionsFn)(DWORD);
typedef DWORD64(WINAPI *SymLoadModuleExWFn)(HANDLE, HANDLE, PCWSTR, PCWSTR, DWORD64, DWORD, PMODLOAD_DATA, DWORD);
typedef BOOL(WINAPI *SymSetSearchPathWFn)(HANDLE, PCWSTR);
typedef BOOL(WINAPI *SymGetModuleInfoW64Fn)(HANDLE, DWORD64, PIMAGEHLP_MODULEW64);
typedef BOOL(WINAPI *SymFromAddrWFn)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFOW);
typedef BOOL(WINAPI *SymGetLineFromAddrW64Fn)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINEW64);

typedef struct DbgHelp {
  HMODULE Module;
  HANDLE Session;  /* a handle of this process of our own: dbghelp keys its state by it */
  int Tried;
  SymCleanupFn Cleanup;
  SymLoadModuleExWFn LoadModule;
  SymSetSearchPathWFn SetSearchPath;
  SymGetModuleInfoW64Fn ModuleInfo;
  SymFromAddrWFn FromAddr;
  SymGetLineFromAddrW64Fn LineFromAddr;
} DbgHelp;

static LONG opens;
static SRWLOCK serial = SRWLOCK_INIT;
static volatile DWORD symbolizingThread;
static SymbolModule *modules;
static DbgHelp dbghelp;

/* ---- texts ---- */

static void CopyText(char *target, const char *source) {
  size_t n = 0;
  if (source != NULL)
    while (n + 1 < KESTRIN_SYMBOL_TEXT && source[n] != 0) {
      target[n] = source[n];
      ++n;
    }
  /* Never end inside a UTF-8 sequence. */
  if (source != NULL && source[n] != 0)
    while (n > 0 && ((unsigned char)target[n - 1] & 0xC0) == 0x80)
      --n;
  if (n > 0 && source != NULL && source[n] != 0 && ((unsigned char)target[n - 1] & 0xC0) == 0xC0)
    --n;
  target[n] = 0;
}

static void CopyWide(char *target, const WCHAR *source) {
  if (WideCharToMultiByte(CP_UTF8, 0, source, -1, target, KESTRIN_SYMBOL_TEXT, NULL, NULL) == 0) {
    char whole[KESTRIN_SYMBOL_TEXT * 3];
    if (WideCharToMultiByte(CP_UTF8, 0, source, -1, whole, sizeof whole, NULL, NULL) == 0)
      whole[0] = 0;
    whole[sizeof whole - 1] = 0;
    CopyText(target, whole);
  }
}

typedef struct DemangleText {
  char *Target;
  size_t Length;
} DemangleText;

static void AppendDemangled(const char *piece, size_t length, void *opaque) {
  DemangleText *text = (DemangleText *)opaque;
  while (length-- > 0 && text->Length + 1 < KESTRIN_SYMBOL_TEXT)
    text->Target[text->Length++] = *piece++;
  text->Target[text->Length] = 0;
}

/* Function names: C++ ones demangled, others as they are. */
static void CopyFunction(char *target, const char *name) {
  if (name != NULL && name[0] == '_' && name[1] == 'Z') {
    DemangleText text = {target, 0};
    target[0] = 0;
    if (KestrinDemangle(name, AppendDemangled, &text) == 0 && text.Length != 0) {
      char whole[KESTRIN_SYMBOL_TEXT];
      memcpy(whole, target, text.Length + 1);
      CopyText(target, whole);
      return;
    }
  }
  CopyText(target, name);
}

/* ---- DWARF and COFF symbols through libbacktrace ---- */

typedef struct Lookup {
  SymbolModule *Module;
  uintptr_t Pc;      /* as the file would have it */
  KestrinSymbol *Symbol;
  int Found, Failed;
  uintptr_t SymbolStart;
} Lookup;

static void NoteError(void *data, const char *message, int number) {
  (void)message;
  /* -1: the file has no debug information, which is no error. */
  if (number != -1)
    ((Lookup *)data)->Failed = 1;
}

static void CreateState(void *context) {
  Lookup *lookup = (Lookup *)context;
  lookup->Module->Dwarf = backtrace_create_state(lookup->Module->Path, 0, NoteError, lookup);
}

/* Called for each function the pc lies in, innermost (inlined) first. */
static int NoteLine(void *data, uintptr_t pc, const char *filename, int lineno, const char *function) {
  Lookup *lookup = (Lookup *)data;
  (void)pc;
  if (filename == NULL && function == NULL)
    return 0;
  if (!lookup->Found) {
    lookup->Found = 1;
    CopyFunction(lookup->Symbol->Function, function);
    CopyText(lookup->Symbol->File, filename);
    lookup->Symbol->Line = lineno > 0 ? (unsigned)lineno : 0;
  } else {
    CopyFunction(lookup->Symbol->InlinedInto, function);
  }
  return 0;
}

static void FindLine(void *context) {
  Lookup *lookup = (Lookup *)context;
  backtrace_pcinfo(lookup->Module->Dwarf, lookup->Pc, NoteLine, NoteError, lookup);
}

static void NoteSymbol(void *data, uintptr_t pc, const char *name, uintptr_t start, uintptr_t size) {
  Lookup *lookup = (Lookup *)data;
  (void)pc;
  (void)size;
  if (name != NULL && name[0] != 0) {
    lookup->Found = 1;
    lookup->SymbolStart = start;
    CopyFunction(lookup->Symbol->Function, name);
  }
}

static void FindSymbol(void *context) {
  Lookup *lookup = (Lookup *)context;
  backtrace_syminfo(lookup->Module->Dwarf, lookup->Pc, NoteSymbol, NoteError, lookup);
}

static int FromDwarf(SymbolModule *module, uint32_t offset, KestrinSymbol *symbol) {
  Lookup lookup = {module, module->Image.PreferredBase + offset, symbol, 0, 0, 0};
  if (!module->DwarfTried) {
    module->DwarfTried = 1;
    if (!KestrinRunAbandoning(CreateState, &lookup) || module->Dwarf == NULL)
      module->DwarfBroken = 1;
  }
  if (module->DwarfBroken)
    return 0;
  if (!KestrinRunAbandoning(FindLine, &lookup)) {
    module->DwarfBroken = 1;
    return 0;
  }
  if (lookup.Found && symbol->File[0] != 0) {
    symbol->Source = KestrinSymbolDwarf;
    return 1;
  }
  symbol->Function[0] = symbol->InlinedInto[0] = symbol->File[0] = 0;
  symbol->Line = 0;
  lookup.Found = 0;
  if (!KestrinRunAbandoning(FindSymbol, &lookup)) {
    module->DwarfBroken = 1;
    return 0;
  }
  if (!lookup.Found)
    return 0;
  symbol->Source = KestrinSymbolTable;
  if (lookup.SymbolStart <= lookup.Pc)
    symbol->FunctionOffset = (uint32_t)(lookup.Pc - lookup.SymbolStart);
  return 1;
}

/* ---- PDBs through dbghelp ---- */

static void LoadDbgHelp(void) {
  WCHAR path[MAX_PATH + 16];
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  dbghelp.Tried = 1;
  if (length == 0 || length >= MAX_PATH)
    return;
  /* By its full path in the system folder: never a dbghelp.dll that lies
     beside the program or in the current folder. */
  lstrcpyW(path + length, L"\\dbghelp.dll");
  HMODULE module = LoadLibraryW(path);
  if (module == NULL)
    return;
  SymInitializeWFn initialize = (SymInitializeWFn)(void (*)(void))GetProcAddress(module, "SymInitializeW");
  SymSetOptionsFn setOptions = (SymSetOptionsFn)(void (*)(void))GetProcAddress(module, "SymSetOptions");
  dbghelp.Cleanup = (SymCleanupFn)(void (*)(void))GetProcAddress(module, "SymCleanup");
  dbghelp.LoadModule = (SymLoadModuleExWFn)(void (*)(void))GetProcAddress(module, "SymLoadModuleExW");
  dbghelp.SetSearchPath = (SymSetSearchPathWFn)(void (*)(void))GetProcAddress(module, "SymSetSearchPathW");
  dbghelp.ModuleInfo = (SymGetModuleInfoW64Fn)(void (*)(void))GetProcAddress(module, "SymGetModuleInfoW64");
  dbghelp.FromAddr = (SymFromAddrWFn)(void (*)(void))GetProcAddress(module, "SymFromAddrW");
  dbghelp.LineFromAddr =
      (SymGetLineFromAddrW64Fn)(void (*)(void))GetProcAddress(module, "SymGetLineFromAddrW64");
  HANDLE session = NULL;
  if (initialize == NULL || setOptions == NULL || dbghelp.Cleanup == NULL || dbghelp.LoadModule == NULL ||
      dbghelp.SetSearchPath == NULL || dbghelp.ModuleInfo == NULL || dbghelp.FromAddr == NULL || dbghelp.LineFromAddr == NULL ||
      !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &session, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    FreeLibrary(module);
    return;
  }
  setOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
  if (!initialize(session, NULL, FALSE)) {
    CloseHandle(session);
    FreeLibrary(module);
    return;
  }
  dbghelp.Module = module;
  dbghelp.Session = session;
}

/* A lookup in one module's PDB or exports. */
typedef struct ModuleLookup {
  SymbolModule *Module;
  uint32_t Offset;
  KestrinSymbol *Symbol;
  int Found;
} ModuleLookup;

static void LoadPdb(void *context) {
  ModuleLookup *lookup = (ModuleLookup *)context;
  WCHAR path[MAX_PATH * 2];
  IMAGEHLP_MODULEW64 info;
  if (MultiByteToWideChar(CP_UTF8, 0, lookup->Module->Path, -1, path, MAX_PATH * 2) == 0)
    return;
  /* The PDB is looked for where the module names it, then beside the
     module (where a program's PDB usually lies). */
  WCHAR folder[MAX_PATH * 2];
  lstrcpyW(folder, path);
  WCHAR *last = NULL;
  for (WCHAR *p = folder; *p != 0; ++p)
    if (*p == L'\\' || *p == L'/')
      last = p;
  if (last != NULL)
    *last = 0;
  dbghelp.SetSearchPath(dbghelp.Session, folder);
  if (dbghelp.LoadModule(dbghelp.Session, NULL, path, NULL, lookup->Module->Image.Base,
                         lookup->Module->Image.Size, NULL, 0) == 0)
    return;
  memset(&info, 0, sizeof info);
  info.SizeOfStruct = sizeof info;
  /* Wine's dbghelp tells SymNone for a PDB it has read, with its name. */
  lookup->Module->PdbLoaded = dbghelp.ModuleInfo(dbghelp.Session, lookup->Module->Image.Base, &info) &&
                              (info.SymType == SymPdb || info.LoadedPdbName[0] != 0);
}

static void FindInPdb(void *context) {
  ModuleLookup *lookup = (ModuleLookup *)context;
  union {
    SYMBOL_INFOW Info;
    char Room[sizeof(SYMBOL_INFOW) + KESTRIN_SYMBOL_TEXT * sizeof(WCHAR)];
  } symbol;
  IMAGEHLP_LINEW64 line;
  DWORD64 displacement = 0;
  DWORD lineDisplacement = 0;
  memset(&symbol, 0, sizeof symbol);
  symbol.Info.SizeOfStruct = sizeof symbol.Info;
  symbol.Info.MaxNameLen = KESTRIN_SYMBOL_TEXT - 1;
  DWORD64 address = (DWORD64)lookup->Module->Image.Base + lookup->Offset;
  if (!dbghelp.FromAddr(dbghelp.Session, address, &displacement, &symbol.Info))
    return;
  symbol.Info.Name[KESTRIN_SYMBOL_TEXT - 1] = 0;
  lookup->Found = 1;
  CopyWide(lookup->Symbol->Function, symbol.Info.Name);
  lookup->Symbol->FunctionOffset = (uint32_t)displacement;
  memset(&line, 0, sizeof line);
  line.SizeOfStruct = sizeof line;
  if (dbghelp.LineFromAddr(dbghelp.Session, address, &lineDisplacement, &line) && line.FileName) {
    CopyWide(lookup->Symbol->File, line.FileName);
    lookup->Symbol->Line = line.LineNumber;
  }
}

static int FromPdb(SymbolModule *module, uint32_t offset, KestrinSymbol *symbol) {
  ModuleLookup lookup = {module, offset, symbol, 0};
  if (!module->Image.HasCodeView)
    return 0;
  if (!dbghelp.Tried)
    LoadDbgHelp();
  if (dbghelp.Module == NULL)
    return 0;
  if (!module->PdbTried) {
    module->PdbTried = 1;
    if (!KestrinRunAbandoning(LoadPdb, &lookup))
      module->PdbLoaded = 0;
  }
  if (!module->PdbLoaded)
    return 0;
  if (!KestrinRunAbandoning(FindInPdb, &lookup)) {
    module->PdbLoaded = 0;
    return 0;
  }
  if (!lookup.Found) {
    symbol->Function[0] = symbol->File[0] = 0;
    symbol->FunctionOffset = symbol->Line = 0;
    return 0;
  }
  symbol->Source = KestrinSymbolPdb;
  return 1;
}

/* ---- modules ---- */

static void FindExport(void *context) {
  ModuleLookup *lookup = (ModuleLookup *)context;
  char name[KESTRIN_SYMBOL_TEXT];
  uint32_t start;
  if (KestrinNearestExport(&lookup->Module->Image, lookup->Offset, name, sizeof name, &start)) {
    lookup->Found = 1;
    CopyFunction(lookup->Symbol->Function, name);
    lookup->Symbol->FunctionOffset = lookup->Offset - start;
  }
}

typedef struct ImageLookup {
  const void *Address;
  KestrinImage Image;
  int Found;
} ImageLookup;

static void FindImage(void *context) {
  ImageLookup *lookup = (ImageLookup *)context;
  lookup->Found = KestrinFindImage(lookup->Address, &lookup->Image);
}

/* Whether the file at Path is the one the image was loaded from, as far as
   its headers tell (a module's file replaced since it was loaded would
   name everything wrongly). */
static int FileMatchesImage(const WCHAR *path, const KestrinImage *image) {
  union {
    IMAGE_DOS_HEADER Dos;
    BYTE Bytes[4096];
  } head;
  DWORD got = 0;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return 0;
  BOOL read = ReadFile(file, head.Bytes, sizeof head.Bytes, &got, NULL);
  CloseHandle(file);
  if (!read || got < sizeof head.Dos || head.Dos.e_magic != IMAGE_DOS_SIGNATURE || head.Dos.e_lfanew < 0 ||
      (DWORD)head.Dos.e_lfanew > got - sizeof(IMAGE_NT_HEADERS32))
    return 0;
  const IMAGE_NT_HEADERS32 *fileHeaders = (const IMAGE_NT_HEADERS32 *)(head.Bytes + head.Dos.e_lfanew);
  const IMAGE_DOS_HEADER *loaded = (const IMAGE_DOS_HEADER *)image->Base;
  const IMAGE_NT_HEADERS32 *loadedHeaders = (const IMAGE_NT_HEADERS32 *)(image->Base + loaded->e_lfanew);
  return fileHeaders->Signature == IMAGE_NT_SIGNATURE &&
         fileHeaders->FileHeader.TimeDateStamp == loadedHeaders->FileHeader.TimeDateStamp &&
         fileHeaders->FileHeader.NumberOfSections == loadedHeaders->FileHeader.NumberOfSections &&
         fileHeaders->OptionalHeader.SizeOfImage == loadedHeaders->OptionalHeader.SizeOfImage &&
         fileHeaders->OptionalHeader.AddressOfEntryPoint == loadedHeaders->OptionalHeader.AddressOfEntryPoint &&
         fileHeaders->OptionalHeader.CheckSum == loadedHeaders->OptionalHeader.CheckSum &&
         fileHeaders->OptionalHeader.SizeOfCode == loadedHeaders->OptionalHeader.SizeOfCode;
}

static SymbolModule *ModuleOf(const void *address) {
  ImageLookup lookup;
  memset(&lookup, 0, sizeof lookup);
  lookup.Address = address;
  if (!KestrinRunAbandoning(FindImage, &lookup) || !lookup.Found)
    return NULL;
  for (SymbolModule *module = modules; module != NULL; module = module->Next)
    if (module->Image.Base == lookup.Image.Base && module->Image.Size == lookup.Image.Size &&
        module->Image.PreferredBase == lookup.Image.PreferredBase)
      return module;
  SymbolModule *module = (SymbolModule *)KestrinStackAlloc(sizeof *module);
  if (module == NULL)
    return NULL;
  WCHAR path[MAX_PATH * 2];
  DWORD length = GetModuleFileNameW((HMODULE)lookup.Image.Base, path, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2 ||
      WideCharToMultiByte(CP_UTF8, 0, path, -1, module->Path, sizeof module->Path, NULL, NULL) == 0)
    module->Path[0] = 0;
  module->Name = module->Path;
  for (const char *p = module->Path; *p != 0; ++p)
    if (*p == '\\' || *p == '/')
      module->Name = p + 1;
  module->Image = lookup.Image;
  /* Without its file's name, or when that file is no longer the module's,
     nothing is read from it (the headers in memory were read by
     KestrinFindImage above: the image is there). */
  module->DwarfTried = module->DwarfBroken = module->PdbTried =
      module->Path[0] == 0 || !FileMatchesImage(path, &lookup.Image);
  module->Next = modules;
  modules = module;
  return module;
}

static int Symbolize(const void *address, KestrinSymbol *symbol) {
  memset(symbol, 0, sizeof *symbol);
  if (opens == 0)
    return 0;
  AcquireSRWLockExclusive(&serial);
  symbolizingThread = GetCurrentThreadId();
  SymbolModule *module = ModuleOf(address);
  if (module != NULL) {
    uint32_t offset = (uint32_t)((uintptr_t)address - module->Image.Base);
    CopyText(symbol->Module, module->Name);
    symbol->ModuleOffset = offset;
    if (!FromDwarf(module, offset, symbol) && !FromPdb(module, offset, symbol)) {
      ModuleLookup lookup = {module, offset, symbol, 0};
      if (KestrinRunAbandoning(FindExport, &lookup) && lookup.Found)
        symbol->Source = KestrinSymbolExport;
    }
  }
  symbolizingThread = 0;
  ReleaseSRWLockExclusive(&serial);
  return module != NULL;
}

int KestrinSymbolizeReturn(const void *ReturnAddress, KestrinSymbol *Symbol) {
  int found = Symbolize((const char *)ReturnAddress - 1, Symbol);
  /* The offset a user looks up is the return address's, as a debugger's. */
  if (found)
    Symbol->ModuleOffset += 1;
  return found;
}

int KestrinSymbolizeAddress(const void *Address, KestrinSymbol *Symbol) { return Symbolize(Address, Symbol); }

int KestrinSymbolizing(void) { return symbolizingThread != 0 && symbolizingThread == GetCurrentThreadId(); }

unsigned KestrinFormatSymbol(const KestrinSymbol *Symbol, char *Text, unsigned Size) {
  char line[32] = "", offset[32] = "";
  if (Size == 0)
    return 0;
  if (Symbol->Line != 0)
    wsprintfA(line, ":%u", Symbol->Line);
  if (Symbol->File[0] == 0 && Symbol->FunctionOffset != 0)
    wsprintfA(offset, "+0x%X", (unsigned)Symbol->FunctionOffset);
  const char *file = Symbol->File;
  for (const char *p = Symbol->File; *p != 0; ++p)
    if (*p == '\\' || *p == '/')
      file = p + 1;
  int length;
  if (Symbol->Function[0] == 0 && file[0] != 0)
    length = _snprintf(Text, Size, "%s%s %s+0x%X", file, line, Symbol->Module, (unsigned)Symbol->ModuleOffset);
  else if (Symbol->Function[0] != 0 && file[0] != 0)
    length = _snprintf(Text, Size, "%s (%s%s)%s%s %s+0x%X", Symbol->Function, file, line,
                       Symbol->InlinedInto[0] != 0 ? " in " : "", Symbol->InlinedInto, Symbol->Module,
                       (unsigned)Symbol->ModuleOffset);
  else if (Symbol->Function[0] != 0)
    length = _snprintf(Text, Size, "%s%s %s+0x%X", Symbol->Function, offset, Symbol->Module,
                       (unsigned)Symbol->ModuleOffset);
  else
    length = _snprintf(Text, Size, "%s+0x%X", Symbol->Module[0] ? Symbol->Module : "?",
                       (unsigned)Symbol->ModuleOffset);
  if (length < 0 || (unsigned)length >= Size)
    length = (int)Size - 1;
  Text[length] = 0;
  return (unsigned)length;
}

int KestrinSymbolsOpen(void) {
  if (opens != 0) {
    ++opens;
    return 1;
  }
  if (!KestrinStackHeapOpen())
    return 0;
  opens = 1;
  return 1;
}

void KestrinSymbolsClose(void) {
  if (opens == 0 || --opens != 0)
    return;
  if (dbghelp.Module != NULL) {
    dbghelp.Cleanup(dbghelp.Session);
    CloseHandle(dbghelp.Session);
    FreeLibrary(dbghelp.Module);
  }
  memset(&dbghelp, 0, sizeof dbghelp);
  KestrinBacktraceReleaseAll();
  /* libbacktrace's states have no release of their own: what they hold
     lies in the private heap, freed with it at its last close. */
  for (SymbolModule *module = modules; module != NULL;) {
    SymbolModule *next = module->Next;
    KestrinStackFree(module);
    module = next;
  }
  modules = NULL;
  KestrinStackHeapClose();
}
