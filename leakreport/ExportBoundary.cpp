// RaiseHostError: the structured exception that carries an error to the host.
#include "leakreport/ExportBoundary.h"

#include <windows.h>

#include <cstring>

#include "kestrin.h"
#include "win32file/VonkWinHeap.h"

namespace kestrin {

namespace {
// The texts the host's exception record points at: one block per thread on
// the private heap (the message, a zero byte, the class name, a zero byte),
// found through a system TLS slot, kept until the thread raises again or
// ends. Not C++ thread_local strings: the static run-time keeps the library
// loaded for their destructors and runs them when the thread ends, which
// leaks the library past FreeLibrary and hangs that thread's end. The heap
// goes at unload, and with it the block of every thread still running.
DWORD textSlot = TLS_OUT_OF_INDEXES;
// What the host gets when not even the block can be had.
const char kNoMemoryText[] = "Out of memory";
const char kNoMemoryClass[] = "EOutOfMemory";
} // namespace

void StartHostErrors() {
  if (textSlot != TLS_OUT_OF_INDEXES)
    return;
  textSlot = TlsAlloc();
  if (textSlot == TLS_OUT_OF_INDEXES)
    OutOfMemoryError();
}

void ForgetHostError() noexcept {
  if (textSlot == TLS_OUT_OF_INDEXES)
    return;
  if (void *block = TlsGetValue(textSlot)) {
    TlsSetValue(textSlot, nullptr);
    HeapFree(PrivateHeap(), 0, block);
  }
}

void StopHostErrors() noexcept {
  if (textSlot == TLS_OUT_OF_INDEXES)
    return;
  ForgetHostError();
  TlsFree(textSlot);
  textSlot = TLS_OUT_OF_INDEXES;
}

void RaiseHostError(HostError error) {
  ForgetHostError();
  const size_t nameLength = std::strlen(error.className);
  const size_t size = error.message.size() + 1 + nameLength + 1;
  char *block = PrivateHeap() != nullptr && textSlot != TLS_OUT_OF_INDEXES
                    ? static_cast<char *>(HeapAlloc(PrivateHeap(), 0, size))
                    : nullptr;
  const char *message = kNoMemoryText;
  const char *className = kNoMemoryClass;
  size_t messageLength = sizeof kNoMemoryText - 1;
  if (block != nullptr) {
    std::memcpy(block, error.message.data(), error.message.size());
    block[error.message.size()] = '\0';
    std::memcpy(block + error.message.size() + 1, error.className, nameLength + 1);
    TlsSetValue(textSlot, block);
    message = block;
    messageLength = error.message.size();
    className = block + error.message.size() + 1;
  }
  // The raise leaves this frame without running its destructors: the
  // message's own memory goes now, once its bytes are in the block.
  std::string().swap(error.message);
  const ULONG_PTR args[4] = {reinterpret_cast<ULONG_PTR>(message),
                             static_cast<ULONG_PTR>(messageLength),
                             reinterpret_cast<ULONG_PTR>(className),
                             static_cast<ULONG_PTR>(error.errorCode)};
  RaiseException(KESTRIN_EXCEPTION_CODE, EXCEPTION_NONCONTINUABLE, 4, args);
  // A non-continuable exception never returns here; if a handler tries, the
  // system raises EXCEPTION_NONCONTINUABLE_EXCEPTION instead.
  for (;;)
    ExitProcess(3);
}

void RaiseHostException(const EXCEPTION_RECORD &record) {
  const ULONG_PTR *args = record.ExceptionInformation;
  void *latest = textSlot != TLS_OUT_OF_INDEXES ? TlsGetValue(textSlot) : nullptr;
  if (record.ExceptionCode == KESTRIN_EXCEPTION_CODE && record.NumberParameters == 4 &&
      latest != nullptr && args[0] == reinterpret_cast<ULONG_PTR>(latest)) {
    // Still this thread's block: the texts are whole (RaiseHostError wrote
    // them) and are copied out before the block is replaced. The name goes
    // to this frame, which the raise leaves without destructors.
    char className[64] = {};
    std::strncpy(className, reinterpret_cast<const char *>(args[2]), sizeof className - 1);
    HostError error;
    error.message.assign(reinterpret_cast<const char *>(args[0]), args[1]);
    error.className = className;
    error.errorCode = static_cast<unsigned long>(args[3]);
    RaiseHostError(std::move(error));
  }
  RaiseException(record.ExceptionCode, record.ExceptionFlags & EXCEPTION_NONCONTINUABLE,
                 record.NumberParameters, args);
}

} // namespace kestrin
