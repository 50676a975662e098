// OwnException: the exception of a target program's own and the handler
// that continues it, registered at start as a program's own handler is
// (last: any handler left in the process by someone else runs before it).
// "raise" in a target raises it; the count says how many were continued.
#pragma once

#include <windows.h>

namespace kestrin_target {

constexpr DWORD kOwnCode = 0xE0544754;
inline volatile LONG continued = 0;

inline LONG CALLBACK ContinueOwnException(EXCEPTION_POINTERS *pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != kOwnCode)
    return EXCEPTION_CONTINUE_SEARCH;
  InterlockedIncrement(&continued);
  return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace kestrin_target
