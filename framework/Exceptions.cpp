// The assertion and out-of-memory raisers.
#include "framework/Exceptions.h"

#include "framework/Format.h"

namespace kestrin {

const char *const kDefaultAssertText = "Assertion failure";

void AssertionFailed(const char *text, const char *module, int line) {
  if (text == nullptr || *text == '\0')
    text = kDefaultAssertText;
  throw EAssertionFailed(Format("%s (%s, line %d)", {text, module, line}));
}

void OutOfMemoryError() { throw EOutOfMemory(); }

} // namespace kestrin
