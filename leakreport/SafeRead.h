// The one reader of the host's memory. A read either copies every byte asked
// for or reports failure; it never faults. Pages are checked with VirtualQuery
// first (committed, readable, not no-access, not a guard page), and the copy
// itself runs under a guard that turns an access violation (memory released
// by another thread between check and copy) into a failed read.
#pragma once

#include <cstddef>
#include <string>

namespace kestrin {

// Copies Count bytes at Address into Target. False, with Target's contents
// unspecified, when any byte cannot be read.
bool SafeRead(const void *address, void *target, size_t count);

// Reads the zero-terminated text at Address, page by page, into Text (without
// the zero byte). False when the text runs into unreadable memory before its
// zero byte; Text then holds what was read. Allocation failures pass through.
bool SafeReadText(const void *address, std::string &text);

// The guarded copy alone, without the page check: Count bytes from Source to
// Target, false when the copy faults. Target must be the caller's own memory.
// The host's vectored handlers see a fault of the copy first, as they see
// one under any __try of the host's own.
bool GuardedCopy(void *target, const void *source, size_t count);

} // namespace kestrin
