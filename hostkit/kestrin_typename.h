/*
 * kestrin_typename.h - the readable name of a C++ class from the name its
 * compiler stores in the run-time type information, checked against the
 * grammar of such names.
 *
 * Part of the host kit (plain C, compiles as C and as C++; no allocation, no
 * memory reads but the strings given, any thread). Both functions read a
 * text that came from memory nobody vouches for: they accept only the names
 * of class types, parse the whole text, and give no name for anything they
 * do not know to be one (a function type or a local class among a name's
 * parts, for example). They never give a name for a text that is not one.
 *
 * Names are written as C++ spells them, the same for both layouts:
 * `app::Box<int, char const*>`, `std::vector<int, std::allocator<int> >`,
 * `(anonymous namespace)::Impl`.
 */
#ifndef KESTRIN_TYPENAME_H
#define KESTRIN_TYPENAME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The Itanium layout (MinGW GCC, clang for MinGW): the text of a
   std::type_info's name, a mangled <type> (`N3app12OrderServiceE`; one
   leading `*` is skipped). Writes the name into Name (Capacity bytes, NUL
   included) and returns its length; 0 when Mangled is not the name of a
   class type or its name does not fit. */
size_t KestrinDemangleClassName(const char *Mangled, char *Name, size_t Capacity);

/* The MSVC layout: the name of a type descriptor (`.?AVCircle@@`,
   `.?AU?$Box@H@app@@`), class or struct. As above. */
size_t KestrinUndecorateClassName(const char *Decorated, char *Name, size_t Capacity);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_TYPENAME_H */
