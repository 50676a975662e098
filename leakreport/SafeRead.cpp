// The fault-proof reader of the host's memory: the VirtualQuery page check
// and the guarded copy. The guard is a vectored exception handler that acts
// only for a thread that is inside GuardedCopy: it jumps back to that copy's
// setjmp point, which then reports a failed read. Every other exception, and
// every exception on another thread, passes on untouched.
#include "leakreport/SafeRead.h"

#include <windows.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "framework/Exceptions.h"

namespace kestrin {

namespace {

// The copy's way back, in a system TLS slot of this thread, set only while
// the thread copies. A system slot rather than a C++ thread_local: those go
// through the static thread run-time, which keeps a record (an event and a
// thread handle) for each thread that touches one and never releases it when
// the library is unloaded; reading a slot in the handler allocates nothing.
// The slot's setter is a system call, so the optimiser cannot drop or move
// the stores that arm and disarm the guard around the copy.
DWORD recoverySlot = TLS_OUT_OF_INDEXES;
// How many threads are inside a guarded copy: lets the handler leave other
// threads' exceptions alone without touching their thread-local storage.
volatile LONG activeCopies = 0;
PVOID guardHandler = nullptr;

// Text is read in chunks that never cross a 4 KiB boundary, so that each
// chunk lies in one x86 page.
constexpr uintptr_t kChunk = 4096;

bool IsReadFault(DWORD code) {
  return code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR ||
         code == STATUS_GUARD_PAGE_VIOLATION;
}

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS *info) {
  if (activeCopies == 0 || !IsReadFault(info->ExceptionRecord->ExceptionCode))
    return EXCEPTION_CONTINUE_SEARCH;
  // TlsGetValue clears the thread's last error; a fault that is not ours
  // must find it as it was.
  const DWORD lastError = GetLastError();
  auto *recovery = static_cast<std::jmp_buf *>(TlsGetValue(recoverySlot));
  SetLastError(lastError);
  if (recovery == nullptr)
    return EXCEPTION_CONTINUE_SEARCH;
  TlsSetValue(recoverySlot, nullptr);
  std::longjmp(*recovery, 1);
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

void StartSafeRead() {
  if (guardHandler != nullptr)
    return;
  recoverySlot = TlsAlloc();
  if (recoverySlot == TLS_OUT_OF_INDEXES)
    OutOfMemoryError();
  // First in the chain, so that a host's own vectored handler never sees a
  // fault of ours.
  guardHandler = AddVectoredExceptionHandler(1, GuardHandler);
  if (guardHandler == nullptr) {
    TlsFree(recoverySlot);
    recoverySlot = TLS_OUT_OF_INDEXES;
    OutOfMemoryError();
  }
}

void StopSafeRead() {
  if (guardHandler == nullptr)
    return;
  RemoveVectoredExceptionHandler(guardHandler);
  guardHandler = nullptr;
  TlsFree(recoverySlot);
  recoverySlot = TLS_OUT_OF_INDEXES;
}

bool GuardedCopy(void *target, const void *source, size_t count) {
  Assert(guardHandler != nullptr, "SafeRead", __LINE__, "SafeRead is not started");
  unsigned char *const to = static_cast<unsigned char *>(target);
  // Volatile reads stay between the calls that arm and disarm the guard.
  const volatile unsigned char *const from = static_cast<const volatile unsigned char *>(source);
  std::jmp_buf recovery;
  InterlockedIncrement(&activeCopies);
  if (setjmp(recovery) != 0) {
    InterlockedDecrement(&activeCopies);
    return false;
  }
  TlsSetValue(recoverySlot, &recovery);
  for (size_t i = 0; i < count; ++i)
    to[i] = from[i];
  TlsSetValue(recoverySlot, nullptr);
  InterlockedDecrement(&activeCopies);
  return true;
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
