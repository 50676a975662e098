// CatchStructured: the call runs behind a frame-based handler on the thread's
// exception chain (the library's own CallHost guard, taking one code only),
// as a host's __try/__except would: handlers of the frames inside, and the
// process's vectored handlers, see the exception first.
#include "support/framework/StructuredGuard.h"

#include <exception>

#include "framework/HostCall.h"

namespace kestrin_test {

namespace {

struct Armed {
  const std::function<void()> &call;
  std::exception_ptr error;
};

void RunCall(void *context) noexcept {
  auto &armed = *static_cast<Armed *>(context);
  try {
    armed.call();
  } catch (...) {
    armed.error = std::current_exception();
  }
}

} // namespace

std::optional<EXCEPTION_RECORD> CatchStructured(DWORD code, const std::function<void()> &call) {
  Armed armed{call, nullptr};
  EXCEPTION_RECORD record = {};
  if (!kestrin::host_call::RunGuarded(&RunCall, &armed, code, record)) {
    record.ExceptionRecord = nullptr;
    return record;
  }
  if (armed.error)
    std::rethrow_exception(armed.error);
  return std::nullopt;
}

} // namespace kestrin_test
