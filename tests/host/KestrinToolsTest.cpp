// The host programs beside the library, run as a user runs them: the console
// comparer's exit codes and UTF-8 report, and the demo's planted leaks.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/foundation/ScratchDir.h"
#include "support/host/KestrinHost.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::CrLfLines;
using kestrin_test::KestrinLibrary;
using kestrin_test::ScratchDir;
using kestrin_test::WriteBytes;

namespace {

struct ToolRun {
  DWORD exitCode = 0xFFFFFFFF;
  std::string output; // stdout and stderr together
};

// Runs Program (beside the library) with Arguments, its output going to
// Output, and gives back its exit code and that output. A run that takes more
// than a minute is ended and fails the test.
ToolRun RunTool(const std::string &program, const std::string &arguments,
                const std::string &output) {
  std::string folder = KestrinLibrary::Path();
  folder.erase(folder.find_last_of('\\') + 1);
  ToolRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << output;
    return run;
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process = {};
  std::string command = "\"" + folder + program + "\" " + arguments;
  const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      folder.c_str(), &startup, &process);
  CloseHandle(out);
  if (!started) {
    ADD_FAILURE() << "cannot start " << command << " (error " << GetLastError() << ")";
    return run;
  }
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << command << " did not end";
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run.output = kestrin_test::ReadBytes(output);
  return run;
}

// UTF-8 bytes of the texts the tools print (the sources are UTF-8 but narrow
// literals here are GBK, so the UTF-8 forms are spelled out).
const std::string kUtf8AllClear = "\xE5\x86\x85\xE5\xAD\x98\xE4\xBD\xBF\xE7\x94\xA8\xE6\xAD\xA3"
                                  "\xE5\xB8\xB8\xEF\xBC\x81"; // 内存使用正常！
const std::string kUtf8LeakHeader = "\xE6\x9C\xAA\xE9\x87\x8A\xE6\x94\xBE\xE7\x9A\x84\xE5\x86\x85"
                                    "\xE5\xAD\x98\xEF\xBC\x9A";          // 未释放的内存：
const std::string kUtf8Missing = "\xE4\xB8\x8D\xE5\xAD\x98\xE5\x9C\xA8"; // 不存在
const std::string kUtf8Unreadable = "\xEF\xBC\xB8";                      // Ｘ

TEST(KestrinCompareTool, ExitCodeSaysAgreeDifferOrError) {
  ScratchDir dir("KestrinCompare");
  const std::string same = dir.File("same.log"), other = dir.File("other.log");
  WriteBytes(same, CrLfLines({"00000010\t8"}));
  WriteBytes(other, CrLfLines({"00000010\t8", "00000020\t24"}));
  const struct {
    std::string arguments;
    DWORD exitCode;
    std::string shows;
  } cases[] = {
      {"\"" + same + "\" \"" + same + "\"", 0, kUtf8AllClear},
      {"\"" + other + "\" \"" + same + "\"", 1,
       kUtf8LeakHeader + "\r\n00000020\t24" + kUtf8Unreadable},
      {"\"" + dir.File("missing.log") + "\" \"" + same + "\"", 2, kUtf8Missing},
      {"just-one-argument", 2, "usage: KestrinCompare LATER_LOG BASELINE_LOG"},
  };
  int runs = 0;
  for (const auto &c : cases) {
    // Each run writes a file of its own: the last one may still be held
    // while the system lets go of the ended process.
    const std::string output = dir.File("out" + std::to_string(++runs) + ".txt");
    const ToolRun run = RunTool("KestrinCompare.exe", c.arguments, output);
    EXPECT_EQ(c.exitCode, run.exitCode) << c.arguments << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.shows)) << c.arguments << "\n" << run.output;
  }
}

TEST(KestrinDemoTool, ReportsThePlantedLeaks) {
  ScratchDir dir("KestrinDemo");
  const ToolRun run = RunTool("KestrinDemo.exe", "", dir.File("out.txt"));
  EXPECT_EQ(0u, run.exitCode) << run.output;
  for (const char *shows : {"TOrder", "TConnection", "Leaks found, as planted."})
    EXPECT_NE(std::string::npos, run.output.find(shows)) << shows << "\n" << run.output;
}

} // namespace
