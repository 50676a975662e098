// The agent's error text (see AgentSupport.h).
#include "tools/attach/agent/AgentSupport.h"

namespace kestrin_agent {

bool Concat(char *out, std::size_t room, std::initializer_list<const char *> parts) noexcept {
  std::size_t used = 0;
  for (const char *part : parts)
    for (; *part != '\0'; ++part) {
      // One byte stays free for the terminator, so room must be at least 1. With room 4, "ab" and
      // "cd" give "abc" and false.
      if (used + 1 >= room) {
        out[used] = '\0';
        return false;
      }
      out[used++] = *part;
    }
  out[used] = '\0';
  return true;
}

const char *Decimal(unsigned long value, char (&digits)[12]) noexcept {
  // Digits are written backwards from the end of the buffer, so the result usually starts inside
  // it and is valid only as long as the caller's array. Ten digits, the most a 32-bit value needs,
  // fit with the terminator.
  char *at = digits + sizeof(digits) - 1;
  *at = '\0';
  // The test comes last so that zero still yields "0".
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return at;
}

void TAgentError::Set(const char *text, DWORD code) noexcept {
  text_[0] = '\0';
  Append(text);
  AppendSystemText(code);
}

void TAgentError::SetAbout(const char *prefix, const char *name, const char *suffix,
                           DWORD code) noexcept {
  text_[0] = '\0';
  Append(prefix);
  Append(name);
  Append(suffix);
  AppendSystemText(code);
}

void TAgentError::Append(const char *text) noexcept {
  const std::size_t used = std::strlen(text_);
  // The space left without the terminator; longer text is cut silently and later appends then add
  // nothing.
  const std::size_t room = sizeof(text_) - 1 - used;
  const std::size_t length = std::strlen(text);
  const std::size_t taken = length < room ? length : room;
  std::memcpy(text_ + used, text, taken);
  text_[used + taken] = '\0';
}

// ": " and the system's text for Code (in the process's code page, without
// the line end FormatMessage adds), or the number alone when it has none.
void TAgentError::AppendSystemText(DWORD code) noexcept {
  if (code == 0)
    return;
  char text[512] = {};
  // Inserts are ignored because no arguments are supplied for the placeholders some system
  // messages contain.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof(text) - 1, nullptr);
  // The closing period goes as well, since the number follows: code 5 can read ": Access is denied
  // (error 5)", or ": error 5" without a system text.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    text[--length] = '\0';
  char digits[12];
  Append(": ");
  Append(text);
  Append(length > 0 ? " (error " : "error ");
  Append(Decimal(code, digits));
  if (length > 0)
    Append(")");
}

} // namespace kestrin_agent
