// The leak check recording stacks, tried by a C program on its own work
// (check_host/CheckStacksHost.c), built at -O0 with DWARF 4 and at -O2 with
// DWARF 5: its leaks named at their lines and grouped by site, the library's
// lines as without stacks, threads allocating while the logs are written,
// recursion deeper than the frames kept, callers in a GCC DLL and in a
// clang/lld DLL with a PDB; and nothing of the recording left afterwards.
#include <gtest/gtest.h>

#include <string>

#include "support/foundation/ScratchDir.h"
#include "support/host/ToolRun.h"

namespace {

TEST(CheckStacks, TheHostsChecksPass) {
  kestrin_test::ScratchDir dir("CheckStacks");
  for (const char *variant : {"O0_d4", "O2_d5"})
    for (const char *mode : {"sites", "deep", "threads", "modules"}) {
      SCOPED_TRACE(std::string(variant) + " " + mode);
      const std::string program = std::string("CheckStacksHost_") + variant + ".exe";
      const auto run = kestrin_test::RunTool(program, mode, dir.File(program + mode));
      EXPECT_EQ(0u, run.exitCode) << run.output;
      EXPECT_NE(std::string::npos, run.out.find(std::string("passed ") + mode)) << run.output;
      EXPECT_EQ(std::string::npos, run.out.find("FAILED")) << run.output;
    }
}

} // namespace

namespace {

// The SQL engine (sqlite3.c) driven by a small program that forgets one
// block of sqlite3_malloc in a function of its own.
TEST(CheckStacks, AForgottenBlockOfTheSqlEngineIsNamedAtTheDriversLine) {
  kestrin_test::ScratchDir dir("CheckStacksSql");
  const auto run = kestrin_test::RunTool("SqliteHost.exe", "", dir.File("out"));
  EXPECT_EQ(0u, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.out.find("passed")) << run.output;
  EXPECT_EQ(std::string::npos, run.out.find("FAILED")) << run.output;
}

} // namespace
