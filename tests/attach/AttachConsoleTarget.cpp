// KestrinAttachConsole: a console program for KestrinAttach to attach to, as
// plain as a command-line tool: it imports kernel32 and the C run-time only,
// no window system at all. Commands come on standard input, one a line, and
// are answered on standard output; the first line is "ok" and the process id.
//
//   buffer SIZE   SIZE zero bytes on the process heap   -> ok ADDRESS
//   exit          ends the program
//
// Commands are read and answered without the C run-time's heap: the program
// allocates nothing but what it is told to.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/attach/TargetInput.h"

namespace {

void Answer(const char *text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

} // namespace

int main() {
  char text[64];
  std::snprintf(text, sizeof(text), "ok %lu\n", GetCurrentProcessId());
  Answer(text);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char line[256];
  while (kestrin_target::ReadLine(input, line, sizeof(line)) && std::strcmp(line, "exit") != 0) {
    void *block = nullptr;
    if (std::strncmp(line, "buffer ", 7) == 0)
      block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, std::strtoul(line + 7, nullptr, 10));
    if (block == nullptr) {
      Answer("error\n");
      continue;
    }
    std::snprintf(text, sizeof(text), "ok %08lX\n",
                  static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(block)));
    Answer(text);
  }
  return 0;
}
