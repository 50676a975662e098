// The assertion and out-of-memory raisers, and the one reading of any
// exception as an error's text, class and number.
#include "framework/Exceptions.h"

#include <new>

#include "framework/Format.h"

namespace kestrin {

const char *const kDefaultAssertText = "Assertion failure";

void AssertionFailed(const char *text, const char *module, int line) {
  if (text == nullptr || *text == '\0')
    text = kDefaultAssertText;
  throw EAssertionFailed(Format("%s (%s, line %d)", {text, module, line}));
}

void OutOfMemoryError() { throw EOutOfMemory(); }

TErrorInfo DescribeException(std::exception_ptr error) noexcept {
  TErrorInfo info;
  try {
    std::rethrow_exception(error);
  } catch (const Exception &e) {
    info.ClassName = e.ClassName();
    info.ErrorCode = e.SystemErrorCode();
    try {
      info.Message = e.Message();
      return info;
    } catch (...) {
    }
  } catch (const std::bad_alloc &) {
  } catch (const std::exception &e) {
    try {
      info.Message = e.what();
      return info;
    } catch (...) {
    }
  } catch (...) {
    info.Message = kUnknownErrorText; // fits the string itself: no allocation
    return info;
  }
  // std::bad_alloc, or no memory for the text: these fit the string itself.
  info.Message = kOutOfMemoryText;
  info.ClassName = kOutOfMemoryClassName;
  info.ErrorCode = 0;
  return info;
}

} // namespace kestrin
