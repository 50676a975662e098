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
  text_[0] = L'\0';
  Append(text);
  AppendSystemText(code);
}

void TAgentError::SetAbout(const char *prefix, const char *name, const char *suffix,
                           DWORD code) noexcept {
  text_[0] = L'\0';
  Append(prefix);
  Append(name);
  Append(suffix);
  AppendSystemText(code);
}

void TAgentError::SetAboutWide(const char *prefix, const wchar_t *name,
                               const char *suffix) noexcept {
  text_[0] = L'\0';
  Append(prefix);
  AppendWide(name, std::wcslen(name));
  Append(suffix);
}

void TAgentError::SetLibraryText(const char *gbk) noexcept {
  text_[0] = L'\0';
  Append(gbk, 936);
}

void TAgentError::Append(const char *text, UINT codePage) noexcept {
  wchar_t wide[2048]; // more than any name or library text the agent has
  const int length = MultiByteToWideChar(codePage, 0, text, -1, wide, 2048);
  if (length > 1)
    AppendWide(wide, static_cast<std::size_t>(length - 1));
}

void TAgentError::AppendWide(const wchar_t *text, std::size_t length) noexcept {
  const std::size_t used = std::wcslen(text_);
  const std::size_t room = sizeof(text_) / sizeof(text_[0]) - 1 - used;
  const std::size_t taken = length < room ? length : room;
  std::memcpy(text_ + used, text, taken * sizeof(wchar_t));
  text_[used + taken] = L'\0';
}

// ": " and the system's text for Code (without the line end FormatMessage
// adds), or the number alone when it has none.
void TAgentError::AppendSystemText(DWORD code) noexcept {
  if (code == 0)
    return;
  wchar_t text[512] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, text, 511, nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                        text[length - 1] == L' ' || text[length - 1] == L'.'))
    text[--length] = L'\0';
  char digits[12];
  Append(": ");
  AppendWide(text, length);
  Append(length > 0 ? " (error " : "error ");
  Append(Decimal(code, digits));
  if (length > 0)
    Append(")");
}

} // namespace kestrin_agent
