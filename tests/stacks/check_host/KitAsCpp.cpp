// The kit's check, its sites, its report at exit and the recorder compiled
// as C++, as a C++ program may compile the kit's sources into itself.
#include "kestrin_check.c"
#include "kestrin_exitreport.c"
#include "kestrin_sites.c"
#include "kestrin_allocstacks.c"
