// CatchStructured: a vectored handler, registered for the call's duration,
// jumps back to the call's setjmp point when this thread raises the awaited
// exception.
#include "support/leakreport/StructuredGuard.h"

#include <csetjmp>

namespace kestrin_test {

namespace {

struct Awaiting {
  DWORD code;
  std::jmp_buf recovery;
  EXCEPTION_RECORD record;
};

// Volatile: the stores that arm the guard must not be dropped or moved by the
// optimiser, which sees nothing read them.
thread_local Awaiting *volatile tlsAwaiting = nullptr;

LONG CALLBACK AwaitHandler(EXCEPTION_POINTERS *info) {
  Awaiting *awaiting = tlsAwaiting;
  if (awaiting == nullptr || info->ExceptionRecord->ExceptionCode != awaiting->code)
    return EXCEPTION_CONTINUE_SEARCH;
  awaiting->record = *info->ExceptionRecord;
  awaiting->record.ExceptionRecord = nullptr;
  std::longjmp(awaiting->recovery, 1);
}

class HandlerRegistration {
public:
  HandlerRegistration() : handle_(AddVectoredExceptionHandler(0, AwaitHandler)) {}
  ~HandlerRegistration() {
    if (handle_ != nullptr)
      RemoveVectoredExceptionHandler(handle_);
  }
  HandlerRegistration(const HandlerRegistration &) = delete;
  HandlerRegistration &operator=(const HandlerRegistration &) = delete;

private:
  PVOID handle_;
};

// The part between setjmp and longjmp, kept free of objects with destructors.
bool RunArmed(Awaiting &awaiting, const std::function<void()> &call) {
  Awaiting *const outer = tlsAwaiting;
  if (setjmp(awaiting.recovery) != 0) {
    tlsAwaiting = outer;
    return true;
  }
  tlsAwaiting = &awaiting;
  try {
    call();
  } catch (...) {
    tlsAwaiting = outer;
    throw;
  }
  tlsAwaiting = outer;
  return false;
}

} // namespace

std::optional<EXCEPTION_RECORD> CatchStructured(DWORD code, const std::function<void()> &call) {
  HandlerRegistration registration;
  Awaiting awaiting = {};
  awaiting.code = code;
  if (RunArmed(awaiting, call))
    return awaiting.record;
  return std::nullopt;
}

} // namespace kestrin_test
