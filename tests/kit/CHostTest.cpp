// The C host (c_host/CHost.c), run as its user runs it: its own checks of
// every export, the kit's errors and logs; its own exception passing the
// kit to its unhandled-exception filter; the leak check at exit.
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

} // namespace
