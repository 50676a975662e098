/*
 * kestrin_read.h - read memory of this process that may be gone, without
 * faulting.
 *
 * Part of the host kit (plain C, built on kestrin_guard.c), and the one
 * reader of Kestrin.dll and of the tools: every page a read touches is
 * checked with VirtualQuery first (committed, a readable protection, neither
 * no-access nor a guard page, which would disarm another thread's stack
 * guard), and the copy itself runs under the frame guard, which turns an
 * access violation (memory released by another thread between check and
 * copy) into a failed read. Nothing is allocated; any thread may call.
 */
#ifndef KESTRIN_READ_H
#define KESTRIN_READ_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies Count bytes at Address into Target: 1 when every byte was read,
   0 (Target's contents unspecified) when any cannot be. Count 0 reads
   nothing and succeeds. */
int KestrinReadMemory(const void *Address, void *Target, SIZE_T Count);

/* The guarded copy alone, without the page check: 1 when the copy of Count
   bytes from Source to Target ran, 0 when it faulted. Target must be the
   caller's own memory. The process's vectored handlers see a fault of the
   copy first, as they see one under any __try. */
int KestrinGuardedCopy(void *Target, const void *Source, SIZE_T Count);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_READ_H */
