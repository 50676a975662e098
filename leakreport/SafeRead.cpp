// The fault-proof reader of the host's memory: the VirtualQuery page check
// and the guarded copy. The guard is the frame-based one of kestrin_guard.h,
// on the copying thread's exception chain for the copy's time, taking read
// faults only: every other exception, and every exception outside a copy or
// on another thread, passes on untouched, and nothing is registered for the
// process. (A process-wide vectored handler would keep the host's own
// vectored handlers from seeing our faults, but could only be left by a
// jump, which leaves its entry in the process's list for good.)
#include "leakreport/SafeRead.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "kestrin_guard.h"

namespace kestrin {

namespace {

// Text is read in chunks that never cross a 4 KiB boundary, so that each
// chunk lies in one x86 page.
constexpr uintptr_t kChunk = 4096;

bool IsReadFault(DWORD code) {
  return code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR ||
         code == STATUS_GUARD_PAGE_VIOLATION;
}

// The copy under the guard: Count bytes from Source to Target. Volatile
// reads: the optimiser may not move them out of the guarded call.
struct TCopy {
  unsigned char *to;
  const volatile unsigned char *from;
  size_t count;
};

void Copy(void *context) {
  const TCopy &copy = *static_cast<const TCopy *>(context);
  for (size_t i = 0; i < copy.count; ++i)
    copy.to[i] = copy.from[i];
}

int TakesReadFault(const EXCEPTION_RECORD *record, void *) {
  return IsReadFault(record->ExceptionCode) ? 1 : 0;
}

bool IsReadable(const MEMORY_BASIC_INFORMATION &region) {
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  // A guard page is refused too: touching it would disarm the guard that
  // another thread's stack growth relies on.
  return region.State == MEM_COMMIT && (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0 &&
         (region.Protect & readable) != 0;
}

// True when every page of the Count bytes at First is committed and readable.
bool PagesReadable(uintptr_t first, size_t count) {
  const uintptr_t last = first + (count - 1);
  if (last < first)
    return false; // runs past the end of the address space
  uintptr_t at = first;
  for (;;) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<const void *>(at), &region, sizeof region) == 0 ||
        !IsReadable(region))
      return false;
    const uintptr_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (end == 0 || end > last)
      return true; // the region reaches the top of the address space or the last byte
    if (end <= at)
      return false;
    at = end;
  }
}

} // namespace

bool GuardedCopy(void *target, const void *source, size_t count) {
  TCopy copy = {static_cast<unsigned char *>(target),
                static_cast<const volatile unsigned char *>(source), count};
  const KestrinGuardCall call = {&Copy, &TakesReadFault, nullptr, &copy};
  return KestrinRunGuarded(&call, nullptr) != 0;
}

bool SafeRead(const void *address, void *target, size_t count) {
  if (count == 0)
    return true;
  return PagesReadable(reinterpret_cast<uintptr_t>(address), count) &&
         GuardedCopy(target, address, count);
}

bool SafeReadText(const void *address, std::string &text) {
  text.clear();
  char chunk[kChunk];
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  for (;;) {
    const size_t size = static_cast<size_t>(kChunk - (at % kChunk));
    if (!SafeRead(reinterpret_cast<const void *>(at), chunk, size))
      return false;
    const void *zero = std::memchr(chunk, 0, size);
    if (zero != nullptr) {
      text.append(chunk, static_cast<const char *>(zero) - chunk);
      return true;
    }
    text.append(chunk, size);
    at += size;
    if (at == 0)
      return false; // the text runs off the end of the address space
  }
}

} // namespace kestrin
