// The fault-proof reader of the host's memory: the page check and the
// guarded copy are the host kit's reader (kestrin_read.h), which the tools
// share; this adds the text read up to its zero byte.
#include "leakreport/SafeRead.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "kestrin_read.h"

namespace kestrin {

namespace {

// Text is read in chunks that never cross a 4 KiB boundary, so that each
// chunk lies in one x86 page.
constexpr uintptr_t kChunk = 4096;

} // namespace

bool GuardedCopy(void *target, const void *source, size_t count) {
  return KestrinGuardedCopy(target, source, count) != 0;
}

bool SafeRead(const void *address, void *target, size_t count) {
  return KestrinReadMemory(address, target, count) != 0;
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
