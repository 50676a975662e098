// The exception classes every layer of the library raises, and the assertion
// helper. Messages are GBK byte strings. Each class names itself, so that the
// export boundary can tell the host which kind of error left the call.
#pragma once

#include <exception>
#include <string>

namespace kestrin {

// Root of the library's exceptions: a message text and nothing else.
class Exception : public std::exception {
public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string &Message() const noexcept { return message_; }
  const char *what() const noexcept override { return message_.c_str(); }
  // The class name given to the host with the error ("EWin32Error", ...).
  virtual const char *ClassName() const noexcept { return "Exception"; }
  // The system error number the error carries; 0 for the library's own checks.
  virtual unsigned long SystemErrorCode() const noexcept { return 0; }

private:
  std::string message_;
};

// A broken invariant: "%s (%s, line %d)" of the text, the module and the line.
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
  const char *ClassName() const noexcept override { return "EAssertionFailed"; }
};

// Any failed allocation, whatever allocator failed.
class EOutOfMemory : public Exception {
public:
  EOutOfMemory() : Exception("Out of memory") {}
  const char *ClassName() const noexcept override { return "EOutOfMemory"; }
};

extern const char *const kDefaultAssertText; // "Assertion failure"

// Raises EAssertionFailed with the text, the module and the line as given.
[[noreturn]] void AssertionFailed(const char *text, const char *module, int line);

// Checks an invariant; Module and Line are those the message must name.
inline void Assert(bool condition, const char *module, int line,
                   const char *text = kDefaultAssertText) {
  if (!condition)
    AssertionFailed(text, module, line);
}

// Raises EOutOfMemory.
[[noreturn]] void OutOfMemoryError();

} // namespace kestrin
