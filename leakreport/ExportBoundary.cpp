// RaiseHostError: the structured exception that carries an error to the host.
#include "leakreport/ExportBoundary.h"

#include <windows.h>

#include <cstring>

#include "framework/Handles.h"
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
TTlsSlot textSlot;
} // namespace

void StartHostErrors() {
  if (!textSlot.Empty())
    return;
  textSlot.Reset(TlsAlloc());
  if (textSlot.Empty())
    OutOfMemoryError();
}

void ForgetHostError() noexcept {
  if (textSlot.Empty())
    return;
  if (void *block = TlsGetValue(textSlot.Get())) {
    TlsSetValue(textSlot.Get(), nullptr);
    HeapFree(PrivateHeap(), 0, block);
  }
}

void StopHostErrors() noexcept {
  if (textSlot.Empty())
    return;
  ForgetHostError();
  textSlot.Close();
}

void RaiseHostError(TErrorInfo error) {
  ForgetHostError();
  const size_t nameLength = std::strlen(error.ClassName);
  const size_t size = error.Message.size() + 1 + nameLength + 1;
  char *block = PrivateHeap() != nullptr && !textSlot.Empty()
                    ? static_cast<char *>(HeapAlloc(PrivateHeap(), 0, size))
                    : nullptr;
  // What the host gets when not even the block can be had.
  const char *message = kOutOfMemoryText;
  const char *className = kOutOfMemoryClassName;
  size_t messageLength = sizeof kOutOfMemoryText - 1;
  if (block != nullptr) {
    std::memcpy(block, error.Message.data(), error.Message.size());
    block[error.Message.size()] = '\0';
    std::memcpy(block + error.Message.size() + 1, error.ClassName, nameLength + 1);
    TlsSetValue(textSlot.Get(), block);
    message = block;
    messageLength = error.Message.size();
    className = block + error.Message.size() + 1;
  }
  // The raise leaves this frame without running its destructors: the
  // message's own memory goes now, once its bytes are in the block.
  std::string().swap(error.Message);
  const ULONG_PTR args[4] = {
      reinterpret_cast<ULONG_PTR>(message), static_cast<ULONG_PTR>(messageLength),
      reinterpret_cast<ULONG_PTR>(className), static_cast<ULONG_PTR>(error.ErrorCode)};
  RaiseException(KESTRIN_EXCEPTION_CODE, EXCEPTION_NONCONTINUABLE, 4, args);
  // A non-continuable exception never returns here; if a handler tries, the
  // system raises EXCEPTION_NONCONTINUABLE_EXCEPTION instead.
  for (;;)
    ExitProcess(3);
}

void RaiseHostException(const EXCEPTION_RECORD &record) {
  const ULONG_PTR *args = record.ExceptionInformation;
  void *latest = !textSlot.Empty() ? TlsGetValue(textSlot.Get()) : nullptr;
  if (record.ExceptionCode == KESTRIN_EXCEPTION_CODE && record.NumberParameters == 4 &&
      latest != nullptr && args[0] == reinterpret_cast<ULONG_PTR>(latest)) {
    // Still this thread's block: the texts are whole (RaiseHostError wrote
    // them) and are copied out before the block is replaced. The name goes
    // to this frame, which the raise leaves without destructors.
    char className[64] = {};
    std::strncpy(className, reinterpret_cast<const char *>(args[2]), sizeof className - 1);
    TErrorInfo error;
    error.Message.assign(reinterpret_cast<const char *>(args[0]), args[1]);
    error.ClassName = className;
    error.ErrorCode = static_cast<unsigned long>(args[3]);
    RaiseHostError(std::move(error));
  }
  RaiseRecord(record);
}

} // namespace kestrin
