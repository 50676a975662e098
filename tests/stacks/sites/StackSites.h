/*
 * StackSites.h - the allocation sites the stack tests capture and name: one
 * interface, built from C (StackSites.c) and C++ (StackSites.cpp) at -O0 and
 * -O2 with DWARF 4 and 5, the C ones also by clang for the MSVC ABI with a
 * PDB, and stripped.
 *
 * Each entry calls down a few named levels to a function that allocates
 * through Allocate, the test's stand-in for the kit's allocation hook (which
 * captures the stack there), and keeps the block in a volatile pointer so
 * that no call is folded away. SitesLines tells the source lines of the
 * calls the test expects to see named.
 */
#ifndef STACK_SITES_H
#define STACK_SITES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*SitesAllocator)(size_t Size);

typedef struct SitesLines {
  int Make;     /* the allocation in the innermost level */
  int Parse;    /* the call of that level */
  int Entry;    /* the entry's call of the level below it */
  int Inline;   /* the allocation in a function inlined at -O2 */
  int Recurse;  /* the recursive call */
} SitesLines;

#if defined(_MSC_VER) || defined(__clang__) || defined(__GNUC__)
#define SITES_EXPORT __declspec(dllexport)
#endif

/* Entry -> Parse -> Make, which allocates Size bytes. */
SITES_EXPORT void *SitesAllocate(SitesAllocator Allocate, size_t Size);
/* Recurses Depth levels deep, then allocates. */
SITES_EXPORT void *SitesRecurse(SitesAllocator Allocate, int Depth);
/* Allocates in a small function the compiler may inline. */
SITES_EXPORT void *SitesInlined(SitesAllocator Allocate);
SITES_EXPORT void SitesGetLines(SitesLines *Lines);

#ifdef __cplusplus
}
#endif

#endif /* STACK_SITES_H */
