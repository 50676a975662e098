// The edge of every export: runs the call's body, and turns whatever C++
// exception leaves it into the host's structured exception (kestrin.h), once
// the body's own clean-up has run: the library's errors as its own exception,
// a host's exception that left host code (EHostException) as it came. Nothing
// C++ crosses into the host.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "framework/Exceptions.h"
#include "framework/HostCall.h"
#include "kestrin_guard.h"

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

namespace export_boundary {
// One export's body behind the guard: what it returned, or what left it.
template <class Body> struct TExportCall {
  using Result = decltype(std::declval<Body &>()());
  explicit TExportCall(Body &b) : body(b) {}
  Body &body;
  Result result{};
  TErrorInfo error;
  EXCEPTION_RECORD hostRecord = {};
  bool failed = false;
  bool fromHost = false;
  LONG mark = TAbandonStep::Mark();

  static void Run(void *self) noexcept {
    auto &call = *static_cast<TExportCall *>(self);
    try {
      call.result = call.body();
    } catch (const EHostException &e) {
      call.hostRecord = e.Record();
      call.fromHost = call.failed = true;
    } catch (...) {
      call.error = DescribeException(std::current_exception());
      call.failed = true;
    }
  }
  // A handler outside the export unwinds it: what the call set up in the
  // process goes, so that the next call finds the library as it was.
  static void Abandoned(void *self) noexcept {
    TAbandonStep::AbandonSince(static_cast<TExportCall *>(self)->mark);
  }
};
} // namespace export_boundary

// Runs Body and returns its result; an exception becomes RaiseHostError, a
// host's exception RaiseHostException (after which a continued call returns
// the result type's zero). Both are raised once the body's frames are gone
// and outside the guard. The guard (kestrin_guard.h) takes no exception: it
// is there to hear that a handler outside the export has taken one that
// passed the library (an MSVC host's C++ exception, see kMsvcCppCode) and
// unwinds the export's frames, whose destructors do not run then; it runs
// the abandon steps of the call (TAbandonStep).
template <class Body> auto GuardExport(Body &&body) -> decltype(body()) {
  using TCall = export_boundary::TExportCall<std::remove_reference_t<Body>>;
  TCall call(body);
  const KestrinGuardCall guarded = {&TCall::Run, nullptr, &TCall::Abandoned, &call};
  KestrinRunGuarded(&guarded, nullptr);
  if (!call.failed)
    return call.result;
  if (!call.fromHost)
    RaiseHostError(std::move(call.error));
  RaiseHostException(call.hostRecord);
  return decltype(body())();
}

} // namespace kestrin
