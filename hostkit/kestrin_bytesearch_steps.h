/*
 * kestrin_bytesearch_steps.h - for the kit's tests only: which steps
 * KestrinFindByte takes, so that each kind is tried on any processor that
 * has it, not only the widest this one has.
 */
#ifndef KESTRIN_BYTESEARCH_STEPS_H
#define KESTRIN_BYTESEARCH_STEPS_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of steps. */
enum { KestrinWordSteps = 0, KestrinSse2Steps = 1, KestrinAvx2Steps = 2 };

/* The widest kind this processor and system allow. */
int KestrinWidestSteps(void);

/* Makes every later search take Steps (at most KestrinWidestSteps()); -1: the
   widest again. */
void KestrinUseSteps(int Steps);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_BYTESEARCH_STEPS_H */
