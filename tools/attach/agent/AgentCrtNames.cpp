// AgentCrtNames: the names of MinGW's own C library that the kit's
// symbolizer (libbacktrace) calls, for an agent linked without it: MinGW's
// formatting functions, given msvcrt's (which format into the caller's
// buffer and allocate nothing), and strnlen, which MinGW's msvcrt import
// library lacks. The agent's own texts are formatted by hand.
#include <cstdarg>
#include <cstddef>

extern "C" {

int __cdecl _vsnprintf(char *buffer, std::size_t count, const char *format, va_list arguments);
int __cdecl vsprintf(char *buffer, const char *format, va_list arguments);

// C99's vsnprintf: always NUL-terminated, the length it would have needed
// unknown (-1) when cut.
int __cdecl __mingw_vsnprintf(char *buffer, std::size_t count, const char *format,
                              va_list arguments) {
  if (count == 0)
    return -1;
  const int length = _vsnprintf(buffer, count, format, arguments);
  if (length < 0 || static_cast<std::size_t>(length) >= count)
    buffer[count - 1] = '\0';
  return length;
}

int __cdecl __mingw_vsprintf(char *buffer, const char *format, va_list arguments) {
  return vsprintf(buffer, format, arguments);
}

std::size_t __cdecl strnlen(const char *text, std::size_t most) {
  std::size_t length = 0;
  while (length < most && text[length] != '\0')
    ++length;
  return length;
}
}
