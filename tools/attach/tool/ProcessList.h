// ProcessList: the running 32-bit processes KestrinAttach can check, as
// `KestrinAttach list` shows them, and the process a command-line argument
// names: a decimal id, a hex id after 0x, or the name of exactly one of them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kestrin_attach {

struct TProcessEntry {
  DWORD id = 0;
  std::wstring name;  // the executable's file name
  std::wstring title; // the title of its main window, empty when it has none
};

// Every 32-bit process but this one, by id. A process whose kind cannot be
// read (no right to query it, on 64-bit Windows) is left out: it could not
// be checked either. Raises TAttachError when the system cannot list them.
std::vector<TProcessEntry> ListProcesses();

// The list as lines, a heading first: id (decimal), name, window title,
// each control character of a name or title shown as '.'.
std::vector<std::wstring> FormatProcessList(const std::vector<TProcessEntry> &processes);

// Text in CodePage (CP_UTF8 for the terminal, 936 for the tool's messages).
std::string FromWide(const std::wstring &text, UINT codePage);

// How Text names a process: digits alone are a decimal id, "0x" and hex
// digits a hex id (1 to 0xFFFFFFFF either way); anything else is a name.
enum class TProcessArgument { Id, Name, Invalid };
TProcessArgument ParseProcessId(const std::string &text, DWORD &id);

// The one process of Processes whose name is Name (in the ANSI code page),
// without regard to case, with or without its ".exe". Raises TAttachError
// when none has it, and when several have it (the message lists them).
DWORD ProcessNamed(const std::string &name, const std::vector<TProcessEntry> &processes);

} // namespace kestrin_attach
