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

// EOutOfMemory's text, also what is said when not even a text can be had
// (short enough to be made without allocating).
constexpr char kOutOfMemoryText[] = "Out of memory";
constexpr char kOutOfMemoryClassName[] = "EOutOfMemory";
// The text of an exception that is none of the library's or the standard's.
constexpr char kUnknownErrorText[] = "Unknown error";

// Any failed allocation, whatever allocator failed.
class EOutOfMemory : public Exception {
public:
  EOutOfMemory() : Exception(kOutOfMemoryText) {}
  const char *ClassName() const noexcept override { return kOutOfMemoryClassName; }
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

// What an error says of itself: its text, its class name and its system
// error number.
struct TErrorInfo {
  std::string Message;
  const char *ClassName = "Exception";
  unsigned long ErrorCode = 0;
};

// The error that Error holds: one of the library's by its own parts,
// std::bad_alloc as EOutOfMemory, another standard exception by its what(),
// anything else as kUnknownErrorText. When even the text cannot be copied the
// answer is EOutOfMemory's. Never raises.
TErrorInfo DescribeException(std::exception_ptr error) noexcept;

} // namespace kestrin
