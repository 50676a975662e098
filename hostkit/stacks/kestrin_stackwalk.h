/*
 * kestrin_stackwalk.h - the return addresses of the calling thread's stack,
 * cheap enough to take on every allocation.
 *
 * Part of the host kit (plain C; GCC or Clang for MinGW i686). The walk
 * follows each module's own unwind table (.eh_frame, which MinGW GCC writes
 * at every optimization level, C included, and Wine's DLLs carry too), so
 * code built without frame pointers keeps its frames. A frame of a module
 * without the table (MSVC or clang-cl code) is passed by a bounded scan of
 * its stack for the nearest word that is a return address (one that follows
 * a call instruction in some module's code); that frame's own return address
 * is found, a frame above it may be missed or be a stale one.
 *
 * What a caller may rely on:
 *   - KestrinCaptureStack never raises and never takes a lock of a heap the
 *     kit watches, the loader's lock or a lock of another thread's making;
 *     every read of the stack lies between the caller's frame and the
 *     thread's stack base, every read of a module lies in that module; a
 *     module unloaded during a walk ends the walk, with the frames so far.
 *   - The first capture from a module's code reads that module's headers
 *     and copies its unwind table into the kit's own memory
 *     (kestrin_stackheap.h); later ones read only that copy and a cache of
 *     decoded rules shared by all threads, without a lock.
 *   - A capture made on a thread while that thread registers a module (an
 *     allocation hook of every heap sees the kit's own heap too) ends at
 *     the first module not yet known instead of waiting on itself.
 *   - After a module is unloaded and another is loaded at its address, call
 *     KestrinStackWalkForgetModules, or frames of the new one may be wrong.
 */
#ifndef KESTRIN_STACKWALK_H
#define KESTRIN_STACKWALK_H

#ifdef __cplusplus
extern "C" {
#endif

/* The most frames one capture takes. */
#define KESTRIN_STACK_MAX_FRAMES 32

/* Makes the tables ready: 1 on success, 0 without memory. Counted: each
   start wants its stop. Start and stop are serialized by the caller, and
   no capture may run while the last stop does. */
int KestrinStackWalkStart(void);
/* Drops a start; the last frees the tables and every copied unwind table. */
void KestrinStackWalkStop(void);

/* Writes up to MaxFrames (at most KESTRIN_STACK_MAX_FRAMES) return
   addresses of the calling thread into Frames, innermost first: the first
   is the address in the function that called KestrinCaptureStack, after
   Skip frames more are dropped. Returns how many it wrote; 0 when the walk
   is not started or MaxFrames is 0. */
unsigned KestrinCaptureStack(unsigned Skip, void **Frames, unsigned MaxFrames);

/* The same from the frame of a function that has a frame pointer, its
   __builtin_frame_address(0) (which makes the compiler give it one): Frame
   holds its caller's ebp, Frame + 4 its return address, and ArgumentBytes
   are what it pops on return (a __stdcall function's arguments; 0 for
   __cdecl). The first address written is that return address: the walk
   needs no unwind table for the function itself nor for the frames below
   it, so a hook compiled without one (clang for MinGW writes none for C
   unless asked, -funwind-tables) still gives its caller's stack. */
unsigned KestrinCaptureStackFrom(const void *Frame, unsigned ArgumentBytes, void **Frames,
                                 unsigned MaxFrames);

/* Forgets every module's tables (they are read again on the next capture
   from its code); their memory stays until the last stop, since a capture
   on another thread may still be reading it. */
void KestrinStackWalkForgetModules(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_STACKWALK_H */
