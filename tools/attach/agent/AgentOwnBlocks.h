// AgentOwnBlocks: the blocks that exist on the process's heaps only because
// the agent is there, left out of its logs. Loading a module and starting a
// thread allocate on the process heap: the loader's entry for the agent, its
// file name, its dependency node and links; the run thread's TLS array with
// its data blocks, and its fiber-local storage. Freed when the agent goes,
// they stand at other addresses in the next run whenever the program has
// allocated meanwhile: a later log would report them as leaks, an earlier
// one would hide the program's own blocks that take their place.
//
// The records are found through the documented start of the loader entry
// and the thread's environment block (x86 offsets); a pointer is followed
// only into a block the walk saw, never read outside it.
#pragma once

#include <windows.h>

#include <cstddef>

namespace kestrin_agent {

// Count walked blocks as address and size pairs (the heap-log writer's
// filter). Sorts them by address and removes every block that holds one of
// the agent's own records (Module's loader entry, the calling thread's):
// the others stay at the front in address order; returns how many those
// are (what lies past them is left unspecified).
std::size_t KeepForeignBlocks(HMODULE module, ULONG_PTR *pairs, std::size_t count) noexcept;

} // namespace kestrin_agent
