// RaiseHostError: the structured exception that carries an error to the host.
#include "leakreport/ExportBoundary.h"

#include <windows.h>

#include "kestrin.h"

namespace kestrin {

namespace {
// The texts the host's exception record points at; each thread keeps the
// last ones until it raises again.
thread_local std::string tlsMessage;
thread_local std::string tlsClassName;
} // namespace

void RaiseHostError(HostError error) {
  try {
    tlsMessage = std::move(error.message);
    tlsClassName = error.className;
  } catch (...) {
    tlsMessage.clear();
    tlsClassName = "EOutOfMemory";
  }
  const ULONG_PTR args[4] = {reinterpret_cast<ULONG_PTR>(tlsMessage.c_str()),
                             static_cast<ULONG_PTR>(tlsMessage.size()),
                             reinterpret_cast<ULONG_PTR>(tlsClassName.c_str()),
                             static_cast<ULONG_PTR>(error.errorCode)};
  RaiseException(KESTRIN_EXCEPTION_CODE, EXCEPTION_NONCONTINUABLE, 4, args);
  // A non-continuable exception never returns here; if a handler tries, the
  // system raises EXCEPTION_NONCONTINUABLE_EXCEPTION instead.
  for (;;)
    ExitProcess(3);
}

} // namespace kestrin
