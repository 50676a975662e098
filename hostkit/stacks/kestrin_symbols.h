/*
 * kestrin_symbols.h - names for code addresses of this process: module and
 * offset, function, source file and line.
 *
 * Part of the host kit (plain C). Where each name comes from, best first:
 *   1. the module's DWARF debug information (versions 2 to 5, as MinGW GCC
 *      writes it; GCC 12 writes 5 by default), read from the module's file
 *      by GCC's libbacktrace, without dbghelp: function (C++ names
 *      demangled), file and line; a call inlined into another names the
 *      inlined function and its line, and the function it lies in;
 *   2. a program database (PDB) that the module's debug directory names
 *      (clang or MSVC with CodeView), through the system's dbghelp.dll,
 *      loaded from the system folder on first need;
 *   3. the module's COFF symbol table (unstripped, no debug information):
 *      function only;
 *   4. the nearest export at or below the address: function only;
 *   5. nothing but module and offset.
 *
 * What a caller may rely on:
 *   - A module's file is read only while its headers match the loaded
 *     image's (a file replaced since the module was loaded is not its).
 *   - Every file is read defensively: a stripped, truncated or damaged
 *     module or debug file gives a poorer name (down the list above), never
 *     a fault. A fault while reading one (a file changed on disk) marks
 *     that module's debug information as unusable.
 *   - Memory: this module's own and libbacktrace's come from the kit's
 *     private heap (kestrin_stackheap.h). dbghelp.dll allocates from the
 *     process heap; KestrinSymbolizing says when that may be happening on
 *     the calling thread, so that an allocation tracer can leave it out.
 *   - Calls are serialized inside; they may come from any thread, but not
 *     from a DllMain or while the loader's lock is held (module file names
 *     and dbghelp's loading take it).
 */
#ifndef KESTRIN_SYMBOLS_H
#define KESTRIN_SYMBOLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KestrinSymbolSource {
  KestrinSymbolNone = 0,   /* module and offset only (or not even a module) */
  KestrinSymbolExport,     /* Function is the nearest export */
  KestrinSymbolTable,      /* Function from the COFF symbol table */
  KestrinSymbolPdb,        /* Function, File and Line from a PDB */
  KestrinSymbolDwarf       /* Function, File and Line from DWARF */
} KestrinSymbolSource;

#define KESTRIN_SYMBOL_TEXT 260

/* Every text is UTF-8 and NUL-terminated, cut to fit; empty when unknown. */
typedef struct KestrinSymbol {
  int Source;                           /* a KestrinSymbolSource */
  char Module[KESTRIN_SYMBOL_TEXT];     /* the module's file name, no folder */
  uint32_t ModuleOffset;                /* the address less the module's base */
  char Function[KESTRIN_SYMBOL_TEXT];
  uint32_t FunctionOffset;              /* from the function's start; 0 when unknown */
  char InlinedInto[KESTRIN_SYMBOL_TEXT];/* the function a call inlined into lies in */
  char File[KESTRIN_SYMBOL_TEXT];       /* as the debug information names it */
  unsigned Line;                        /* 0 when unknown */
} KestrinSymbol;

/* 1 on success, 0 without memory. Counted: each open wants its close;
   open and close are serialized by the caller. */
int KestrinSymbolsOpen(void);
/* The last close drops every module's tables and, when this module loaded
   dbghelp.dll, its session, and unloads it. */
void KestrinSymbolsClose(void);

/* Names the call that ReturnAddress returns from (a frame of
   KestrinCaptureStack; the call's own address, ReturnAddress - 1, is the one
   named). 1 when the address lies in a loaded module; 0 otherwise (*Symbol
   then has the Source None and an empty Module), or when not open. */
int KestrinSymbolizeReturn(const void *ReturnAddress, KestrinSymbol *Symbol);

/* The same for an address that is itself the instruction (a function's
   start, a fault's address). */
int KestrinSymbolizeAddress(const void *Address, KestrinSymbol *Symbol);

/* "Function (File:Line) Module+0xOffset", each part present as known
   ("Function (File:Line) in InlinedInto Module+0xOffset" for a call
   inlined into another): "File:Line Module+0xOffset" without a function, "Function+0xNN
   Module+0xOffset" without a file, "Module+0xOffset" without either. File
   without its folders. Always NUL-terminated; returns its length. */
unsigned KestrinFormatSymbol(const KestrinSymbol *Symbol, char *Text, unsigned Size);

/* Whether KestrinSymbolize* runs on the calling thread right now. */
int KestrinSymbolizing(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_SYMBOLS_H */
