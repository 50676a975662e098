// TargetInput: how the attach tests' target programs read their commands,
// one a line from standard input, with ReadFile alone: a target allocates
// nothing but what it is told to.
#pragma once

#include <windows.h>

#include <cstddef>

namespace kestrin_target {

// Reads a line of Input into Line (without its end, cut to Room - 1 bytes);
// false at the end.
inline bool ReadLine(HANDLE input, char *line, std::size_t room) {
  std::size_t used = 0;
  for (;;) {
    char c = 0;
    DWORD read = 0;
    if (!ReadFile(input, &c, 1, &read, nullptr) || read == 0)
      return false;
    if (c == '\n') {
      while (used > 0 && line[used - 1] == '\r')
        --used;
      line[used] = '\0';
      return true;
    }
    if (used + 1 < room)
      line[used++] = c;
  }
}

} // namespace kestrin_target
