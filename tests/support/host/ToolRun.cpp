// RunTool: CreateProcess with inherited file handles for the output.
#include "support/host/ToolRun.h"

#include <gtest/gtest.h>

#include "support/win32file/TestFiles.h"

namespace kestrin_test {

// Starts a program from the test executable's own folder with its standard output and error sent
// to two files, waits for it to end, and only then reads both files back into the result. When a
// file cannot be created or the program cannot start, the test is failed and the untouched ToolRun
// comes back, with exit code 0xFFFFFFFF and empty texts.
ToolRun RunTool(const std::string &program, const std::string &arguments,
                const std::string &output) {
  char exe[MAX_PATH + 1] = {};
  std::string folder(exe, GetModuleFileNameA(nullptr, exe, MAX_PATH));
  // The cut keeps the trailing backslash, so a program name can follow directly: "C:\b\tests.exe"
  // leaves "C:\b\".
  folder.erase(folder.find_last_of('\\') + 1);
  ToolRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  const std::string errors = output + ".err";
  HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = CreateFileA(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << output;
    CloseHandle(out);
    CloseHandle(err);
    return run;
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = err;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process = {};
  // No separate application name is passed, so the quotes keep a folder with spaces together as
  // the program's path.
  std::string command = "\"" + folder + program + "\" " + arguments;
  const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      folder.c_str(), &startup, &process);
  // The child has inherited its own copies, so the parent's are no longer needed.
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << command << " (error " << GetLastError() << ")";
    return run;
  }
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << command << " did not end";
    TerminateProcess(process.hProcess, 99);
    // Termination is asynchronous; the wait lets the process go before its exit code and files are
    // read.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run.out = kestrin_test::ReadBytes(output);
  run.err = kestrin_test::ReadBytes(errors);
  run.output = run.out + run.err;
  return run;
}

} // namespace kestrin_test
