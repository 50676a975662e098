// DllRuntime: the pieces of the static GCC run-time that Kestrin.dll supplies
// or takes back itself, so that an unload leaves nothing of the run-time
// behind (no TLS slot, no semaphore). Only MinGW builds need them; elsewhere
// both calls do nothing.
#pragma once

namespace kestrin {

// Frees the calling thread's share of the run-time's thread-local data (the
// exception machinery's per-thread record); for the thread's end.
void ReleaseThreadRuntimeData() noexcept;

// For FreeLibrary, after the modules have stopped (not at process exit,
// when other threads may have died holding the process heap's lock): frees
// every thread's thread-local data and the TLS slot that finds it, and closes
// the semaphore that the unwinder made for its registry of frame tables.
// Nothing of this library may run on any thread afterwards.
void ReleaseRuntime() noexcept;

} // namespace kestrin
