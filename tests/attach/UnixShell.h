// UnixShell: what the tests ask of the Linux side of Wine. Wine starts a
// Unix program that a Windows program starts (here /bin/sh), and turns a
// SIGINT that reaches a console program into its console's Ctrl+C, on a
// thread of that program, as a terminal's Ctrl+C does: so a test gives a
// tool Ctrl+C exactly as a user at a terminal gives it. Programs started
// through the shell take the locale it gives them (LANG), unlike those a
// Windows program starts, which take its own.
#pragma once

#include <windows.h>

#include <string>

namespace kestrin_test_unix {

// The Unix name of a Windows file name, or "".
inline std::string UnixName(const std::string &name) {
  using UnixNameFn = char *(__cdecl *)(const wchar_t *);
  const auto convert = reinterpret_cast<UnixNameFn>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  wchar_t wide[MAX_PATH + 1] = {};
  if (convert == nullptr ||
      MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wide, MAX_PATH + 1) == 0)
    return std::string();
  char *unix = convert(wide);
  if (unix == nullptr)
    return std::string();
  std::string result(unix);
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
}

// Runs Command with /bin/sh and waits for it (at most Timeout ms); true when
// it ended with status 0. The handle Wine gives for a Unix process cannot be
// waited for: the shell writes the status into a file, which is waited for.
inline bool RunShell(const std::string &command, DWORD timeout = 30000) {
  static LONG runs = 0;
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string done = std::string(temp) + "unix-shell-" +
                           std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(InterlockedIncrement(&runs)) + ".status";
  const std::string unixDone = UnixName(done);
  if (unixDone.empty())
    return false;
  std::string line = "Z:\\bin\\sh -c \"" + command + "; echo $? > '" + unixDone + "'\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info))
    return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::string status;
  for (const DWORD start = GetTickCount(); GetTickCount() - start < timeout; Sleep(20)) {
    const HANDLE file = CreateFileA(done.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      continue;
    char bytes[16] = {};
    DWORD read = 0;
    ReadFile(file, bytes, sizeof(bytes) - 1, &read, nullptr);
    CloseHandle(file);
    status.assign(bytes, read);
    if (status.find('\n') != std::string::npos)
      break;
  }
  DeleteFileA(done.c_str());
  return status == "0\n";
}

// Ctrl+C for the running Program (its file name, as "KestrinAttach.exe")
// whose command line holds Marker (letters, digits, '-' and '.' only).
inline bool Interrupt(const std::string &program, const std::string &marker) {
  // "[K]estrin...": the pattern does not match the shell's own command line.
  return RunShell("pkill -INT -f '[" + program.substr(0, 1) + "]" + program.substr(1) + ".*" +
                  marker + "'");
}

} // namespace kestrin_test_unix
