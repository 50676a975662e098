/*
 * kestrin_sites.h - leaked blocks grouped by the place that allocated them,
 * named by function and file:line, as lines of a report list.
 *
 * Part of the host kit: plain C, compiled into the host (add kestrin_sites.c
 * and the stack modules, hostkit/stacks/). The check (kestrin_check.h) fills
 * a site list when it records stacks; a host reads it through
 * KestrinCheckSites. Built from the leak lines of the library's report (the
 * address and the nine bytes that follow) and the stacks recorded for those
 * addresses (kestrin_allocstacks.h), named while the recording is
 * suspended; afterwards the list holds only text, in memory of its own from
 * the system (never from a heap), and needs neither the recording nor the
 * symbolizer any more.
 */
#ifndef KESTRIN_SITES_H
#define KESTRIN_SITES_H

#include "kestrin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the site lines are written. Zeroed: every site, three frames a site,
   no stacks. */
typedef struct KestrinSiteOptions {
  int Top;    /* the largest N sites; 0: all */
  int Frames; /* frames named in a site's line (after the allocator's own); 0: 3 */
  int Stacks; /* nonzero: each site's line is followed by its whole stack */
} KestrinSiteOptions;

typedef struct KestrinLeakSites KestrinLeakSites;

/* An empty list; null without memory. */
KestrinLeakSites *KestrinSitesNew(void);
/* Gives back all its memory; null does nothing. */
void KestrinSitesFree(KestrinLeakSites *Sites);

/* Takes Text (Length bytes) when it is a leak line of the library's report:
   eight hexadecimal digits of address, a tab, the nine bytes (a size in
   them counts as the block's bytes). 1 when it was one, 0 when not, -1
   without memory. */
int KestrinSitesAddLine(KestrinLeakSites *Sites, const char *Text, int Length);

/* Groups the leaks by stack: each leak's stack from the recording (while it
   is suspended), each distinct frame named once. Call once, after the
   lines. 1 on success, 0 without memory. */
int KestrinSitesName(KestrinLeakSites *Sites);

/* Counts: leaked blocks, their bytes, the sites (a site for the blocks
   without a stack counted too). Any pointer may be null. */
void KestrinSitesCounts(const KestrinLeakSites *Sites, unsigned *Blocks, unsigned long long *Bytes,
                        unsigned *Count);

/*
 * Adds the list's lines to Lines (GBK text, as the library's): a heading
 * with the counts, then a line a site, the largest total first:
 *     12 blocks, 1,032 bytes, allocated at MakeNode (app.c:46) ← main (app.c:80)
 * the allocator's own frames (operator new, malloc of a static run-time)
 * left out of the line; blocks without a recorded stack in a line of their
 * own. With Stacks each site's line is followed by its frames, one a line,
 * indented. Nothing is added for an empty list. Returns S_OK or the first
 * failed HRESULT of Lines (what was added stays).
 */
HRESULT KestrinSitesWrite(const KestrinLeakSites *Sites, const KestrinSiteOptions *Options,
                          IKestrinLines *Lines);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_SITES_H */
