// The edge of every export: runs the call's body, and turns whatever C++
// exception leaves it into the host's structured exception (kestrin.h), once
// the body's own clean-up has run: the library's errors as its own exception,
// a host's exception that left host code (EHostException) as it came. Nothing
// C++ crosses into the host.
#pragma once

#include <exception>
#include <utility>

#include "framework/Exceptions.h"
#include "framework/HostCall.h"

namespace kestrin {

// The per-thread keeping of the error texts: Start at library load (after the
// private heap; raises EOutOfMemory when the system has no TLS slot left),
// Forget when a thread ends (frees that thread's texts), Stop at unload.
void StartHostErrors();
void ForgetHostError() noexcept;
void StopHostErrors() noexcept;

// Raises KESTRIN_EXCEPTION_CODE, non-continuable, with Error's parts as its
// parameters. The texts are kept for the calling thread until its next error.
[[noreturn]] void RaiseHostError(TErrorInfo error);

// Raises Record again for the host: its code, flags and parameters. A record
// of the library's own error that is still this thread's latest (raised by a
// nested call and let through by the host's code) is raised anew with the
// same texts, as RaiseHostError does. Returns only when the host continues a
// continuable exception.
void RaiseHostException(const EXCEPTION_RECORD &record);

// Runs Body and returns its result; an exception becomes RaiseHostError, a
// host's exception RaiseHostException (after which a continued call returns
// the result type's zero).
template <class Body> auto GuardExport(Body &&body) -> decltype(body()) {
  TErrorInfo error;
  EXCEPTION_RECORD hostRecord = {};
  bool fromHost = false;
  try {
    return body();
  } catch (const EHostException &e) {
    hostRecord = e.Record();
    fromHost = true;
  } catch (...) {
    error = DescribeException(std::current_exception());
  }
  // The exception object is gone here; only copies travel on.
  if (!fromHost)
    RaiseHostError(std::move(error));
  RaiseHostException(hostRecord);
  return decltype(body())();
}

} // namespace kestrin
