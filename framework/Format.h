// Text formatting for the library's messages: "%s" takes a text, "%d" a
// signed number, "%%" is a percent sign. Texts are byte strings (GBK).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kestrin {

// One argument of Format: a text or a number, converted on the spot.
class FormatArg {
public:
  FormatArg(const char *text) : text_(text ? text : ""), isNumber_(false) {}
  FormatArg(const std::string &text) : text_(text), isNumber_(false) {}
  FormatArg(int value) : text_(std::to_string(value)), isNumber_(true) {}
  FormatArg(long value) : text_(std::to_string(value)), isNumber_(true) {}
  FormatArg(long long value) : text_(std::to_string(value)), isNumber_(true) {}
  FormatArg(unsigned value) : text_(std::to_string(value)), isNumber_(true) {}
  FormatArg(unsigned long value) : text_(std::to_string(value)), isNumber_(true) {}

  const std::string &Text() const { return text_; }
  bool IsNumber() const { return isNumber_; }

private:
  std::string text_;
  bool isNumber_;
};

// Replaces each %s and %d of Pattern by the next argument, in order. A
// directive without an argument, or of the wrong kind, raises EAssertionFailed
// (a programming error: every pattern of the library is a constant).
std::string Format(const char *pattern, std::initializer_list<FormatArg> args);

} // namespace kestrin
