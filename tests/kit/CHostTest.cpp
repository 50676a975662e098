// The C host (c_host/CHost.c), run as its user runs it: its own checks of
// every export, the kit's errors and logs; its own exception passing the
// kit to its unhandled-exception filter; the leak check at exit, and what
// stays of it when the program ends without it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/foundation/ScratchDir.h"
#include "support/host/ToolRun.h"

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
