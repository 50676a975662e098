/*
 * kestrin_demangle.c - C++ names demangled by GCC's own demangler (libiberty's
 * cp-demangle.c, from the same GCC sources as libbacktrace), built as the C++
 * run-time builds it: every function static but its allocation-free entry
 * point, which gets the kit's name so that it never meets the run-time's
 * own copy in a C++ program. The demangler then keeps its work on the stack
 * and allocates nothing. The run-time's malloc-based entry point comes along
 * under a private name and is never called.
 */
#define IN_GLIBCPP_V3 1
#define __gcclibcxx_demangle_callback KestrinDemangle
#define __cxa_demangle KestrinDemangleUnused
#include "cp-demangle.c"
