// The one reader of the host's memory. A read either copies every byte asked
// for or reports failure; it never faults. Pages are checked with VirtualQuery
// first (committed, readable, not no-access, not a guard page), and the copy
// itself runs under a guard that turns an access violation (memory released
// by another thread between check and copy) into a failed read.
#pragma once

#include <cstddef>
#include <string>

namespace kestrin {

// Registers the guard (a vectored exception handler) for the whole process.
// Called once at library load; raises EOutOfMemory when the system refuses.
void StartSafeRead();
// Removes the guard. Called at unload; harmless when it was never started.
void StopSafeRead();

// Copies Count bytes at Address into Target. False, with Target's contents
// unspecified, when any byte cannot be read. Needs StartSafeRead.
bool SafeRead(const void *address, void *target, size_t count);

// Reads the zero-terminated text at Address, page by page, into Text (without
// the zero byte). False when the text runs into unreadable memory before its
// zero byte; Text then holds what was read. Allocation failures pass through.
bool SafeReadText(const void *address, std::string &text);

// The guarded copy alone, without the page check: Count bytes from Source to
// Target, false when the copy faults. Target must be the caller's own memory.
// Raises EAssertionFailed when the guard was not started.
bool GuardedCopy(void *target, const void *source, size_t count);

} // namespace kestrin
