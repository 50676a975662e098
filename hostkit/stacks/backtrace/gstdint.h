/* gstdint.h - the <stdint.h> that libbacktrace's header asks for when it is
   included without its config.h (as the symbolizer does). */
#include <stdint.h>
