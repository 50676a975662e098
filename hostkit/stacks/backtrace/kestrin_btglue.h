/*
 * kestrin_btglue.h - what the symbolizer asks of the kit's libbacktrace
 * glue (kestrin_btglue.c) beyond the library's own interface.
 */
#ifndef KESTRIN_BTGLUE_H
#define KESTRIN_BTGLUE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Unmaps every view the library still holds and closes every file it left
   open; its states must never be used again afterwards. */
void KestrinBacktraceReleaseAll(void);

/* Demangles a C++ name of the Itanium ABI (as GCC and Clang for MinGW write
   them) without allocating: the text goes to Callback in pieces. 0 on
   success, nonzero when Mangled is no such name. */
int KestrinDemangle(const char *Mangled, void (*Callback)(const char *, size_t, void *), void *Opaque);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_BTGLUE_H */
