// CatchStructured: runs a call and catches a Win32 structured exception of a
// given code that it raises (MinGW has no __try). For tests of code that
// leaves through RaiseException or a fault.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>

namespace kestrin_test {

// Runs Call on this thread. When Call raises a structured exception whose
// code is Code, Call is abandoned at once and the exception's record comes
// back (its ExceptionRecord link cleared); otherwise the result is empty.
// Abandoning unwinds the frames' structured handlers but skips the C++
// destructors of every frame between this function and the raise: let Call
// hold no object that owns something (call the code under test directly from
// it). The handler is a frame on the thread's exception chain, as a host's
// __try is: the vectored handlers and every inner frame see the exception
// first. Nests.
std::optional<EXCEPTION_RECORD> CatchStructured(DWORD code, const std::function<void()> &call);

} // namespace kestrin_test
