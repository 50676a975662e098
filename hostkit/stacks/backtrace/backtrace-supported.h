/* backtrace-supported.h - libbacktrace's generated header, as the kit uses
   the library: names and lines only (the kit walks stacks itself), memory
   from the kit's private heap, one caller at a time. */
#define BACKTRACE_SUPPORTED 0
#define BACKTRACE_USES_MALLOC 1
#define BACKTRACE_SUPPORTS_THREADS 0
#define BACKTRACE_SUPPORTS_DATA 0
