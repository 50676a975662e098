// The C host (c_host/CHost.c), run as its user runs it: its own checks of
// every export, the kit's errors and logs; its own exception passing the
// kit to its unhandled-exception filter; the leak check at exit, and what
// stays of it when the program ends without it or is killed inside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/foundation/ScratchDir.h"
#include "support/host/ToolRun.h"
#include "support/leakreport/LogFiles.h"

namespace {

TEST(CHost, LinksByTheImportLibraryAndPassesItsChecks) {
  kestrin_test::ScratchDir dir("CHost");
  const struct {
    const char *arguments;
    DWORD exitCode;
    std::string shows;
  } cases[] = {
      {"", 0, "C host: all checks passed"},
      {"--foreign", 3, "the host's own exception reached its filter untouched"},
      // The report of the check at exit, printed by the list (GBK bytes,
      // the C run-time's text mode line ends).
      {"--at-exit", 0, "main returns\r\n未释放的内存：\r\n"},
      {"--at-exit", 0, "      16 Ｃ\tTHostC\r\n"},
  };
  int runs = 0;
  for (const auto &c : cases) {
    const auto run =
        kestrin_test::RunTool("CHost.exe", c.arguments, dir.File("out" + std::to_string(++runs)));
    EXPECT_EQ(c.exitCode, run.exitCode) << c.arguments << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.out.find(c.shows)) << c.arguments << "\n" << run.output;
    EXPECT_EQ(std::string::npos, run.out.find("FAILED")) << run.output;
    // The check at exit tells of its leak on stderr and writes its report
    // beside the program.
    if (std::string(c.arguments) == "--at-exit") {
      EXPECT_NE(std::string::npos,
                run.err.find("Kestrin: this program leaked memory: 1 block, 16 bytes (no stacks "
                             "recorded).\r\nThe whole report: "))
          << run.output;
      char exe[MAX_PATH + 1] = {};
      GetModuleFileNameA(nullptr, exe, MAX_PATH);
      std::string report(exe);
      report.erase(report.find_last_of('\\') + 1);
      report += "CHost.leaks.txt";
      EXPECT_NE(std::string::npos, run.err.find(report)) << run.output;
      EXPECT_TRUE(DeleteFileA(report.c_str())) << report;
    }
  }
}

// A program that ends by ExitProcess runs no atexit handler, so its check
// at exit never runs: its logs must not stay behind either.
TEST(CHost, ACheckAtExitLeavesNoFileWhenTheProgramEndsByExitProcess) {
  kestrin_test::ScratchDir dir("CHostExit");
  kestrin_test::ScratchDir logs("CHostExitLogs");
  const auto run =
      kestrin_test::RunTool("CHost.exe", "--exit-process \"" + logs.Path() + "\"", dir.File("out"));
  EXPECT_EQ(0u, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.out.find("ExitProcess")) << run.output;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((logs.Path() + "\\*").c_str(), &found);
  ASSERT_NE(INVALID_HANDLE_VALUE, search);
  std::string left;
  do {
    if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..")
      left += std::string(found.cFileName) + " ";
  } while (FindNextFileA(search, &found));
  FindClose(search);
  EXPECT_EQ("", left);
}

// A host killed inside KestrinCheckEnd: while the later log is written
// nothing stays; while the library compares, only the two logs it reads by
// name (the residual logs, or the whole logs where they are not paired).
TEST(CHost, AHostKilledInsideTheCheckLeavesOnlyTheLogsTheLibraryReads) {
  const struct {
    const char *stage;
    const char *left; // the prefixes of the files left, in order
  } cases[] = {{"writing", ""}, {"paired", "KPB KPL "}, {"whole", "KSB KSL "}};
  char exe[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string program(exe);
  program.erase(program.find_last_of('\\') + 1);
  program += "CHost.exe";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stage);
    kestrin_test::ScratchDir logs("CHostKilled");
    // The library's index of a host killed in its comparison stays (nothing
    // of the host is left to remove it): in a folder of the test's own.
    kestrin_test::ScratchDir temp("CHostKilledTemp");
    const kestrin_test::TempFolderScope tempScope(temp.Path());
    const std::string event = "KestrinCHostKilled" + std::to_string(GetCurrentProcessId());
    HANDLE inside = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_NE(nullptr, inside);
    std::string command =
        "\"" + program + "\" --killed \"" + logs.Path() + "\" " + c.stage + " " + event;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    const HANDLE waits[2] = {inside, process.hProcess};
    // A hang guard, not a measure.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, waits, FALSE, 60000))
        << "the host did not reach the stage";
    TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(inside);
    std::string left;
    for (const std::string &file : kestrin_test::FilesIn(logs.Path()))
      left += file.substr(0, 3) + " ";
    EXPECT_EQ(c.left, left);
  }
}

// The README's example program, compiled from the README as written: its
// workload's malloc leak is found in the C run-time's heap and printed as
// UTF-8, once (the warm-up's own leak is in the baseline).
TEST(ReadmeExample, FindsTheLeakOfItsWorkloadAndPrintsItAsUtf8) {
  kestrin_test::ScratchDir dir("ReadmeExample");
  const auto run = kestrin_test::RunTool("ReadmeExample.exe", "", dir.File("out"));
  EXPECT_EQ(1u, run.exitCode) << run.output;
  const std::string header = "warmed up\r\n"
                             "\xE6\x9C\xAA\xE9\x87\x8A\xE6\x94\xBE\xE7\x9A\x84\xE5\x86\x85\xE5"
                             "\xAD\x98\xEF\xBC\x9A\r\n"; // 未释放的内存：
  EXPECT_EQ(header, run.out.substr(0, header.size())) << run.output;
  const std::string leak = "\t      32 \xEF\xBC\xA2\t6F726465722031"; // Ｂ "order 1"
  const std::size_t at = run.out.find(leak);
  EXPECT_NE(std::string::npos, at) << run.output;
  EXPECT_EQ(std::string::npos, run.out.find(leak, at + 1)) << "one leak\n" << run.output;
  EXPECT_EQ(std::string::npos, run.out.find("\xE4\xB9\x8B\xE5\x89\x8D")) << "no block gone\n"
                                                                          << run.output;
}

} // namespace
