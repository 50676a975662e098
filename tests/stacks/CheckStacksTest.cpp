// The leak check recording stacks, tried by a C program on its own work
// (check_host/CheckStacksHost.c), built at -O0 with DWARF 4 and at -O2 with
// DWARF 5: its leaks named at their lines and grouped by site, the library's
// lines as without stacks, threads allocating while the logs are written,
// recursion deeper than the frames kept, callers in a GCC DLL and in a
// clang/lld DLL with a PDB; and nothing of the recording left afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/foundation/ScratchDir.h"
#include "support/host/ToolRun.h"

namespace {

TEST(CheckStacks, TheHostsChecksPass) {
  kestrin_test::ScratchDir dir("CheckStacks");
  for (const char *variant : {"O0_d4", "O2_d5"})
    for (const char *mode : {"sites", "deep", "threads", "modules", "raising"}) {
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

// A self-checking host run once: exit code 0, "passed", no "FAILED".
void ExpectPasses(const char *program, const char *arguments) {
  kestrin_test::ScratchDir dir("CheckStacksRun");
  const auto run = kestrin_test::RunTool(program, arguments, dir.File("out"));
  EXPECT_EQ(0u, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.out.find("passed")) << run.output;
  EXPECT_EQ(std::string::npos, run.out.find("FAILED")) << run.output;
}

// The SQL engine (sqlite3.c) driven by a small program that forgets one
// block of sqlite3_malloc in a function of its own.
TEST(CheckStacks, AForgottenBlockOfTheSqlEngineIsNamedAtTheDriversLine) {
  ExpectPasses("SqliteHost.exe", "");
}

// A program and its copy of the allocation recorder built by clang for
// MinGW with a PDB: no unwind table for their frames.
TEST(CheckStacks, AClangProgramsLeaksAreNamedAtTheirLines) {
  ExpectPasses("ClangCheckHost.exe", "");
}

} // namespace

namespace {

std::string ReadAll(const std::string &name) {
  std::string text;
  const HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return text;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got != 0)
    text.append(chunk, got);
  CloseHandle(file);
  return text;
}

std::string BesideTests(const std::string &name) {
  char exe[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string folder(exe);
  return folder.erase(folder.find_last_of('\\') + 1) + name;
}

TEST(CheckStacks, NewInAFunctionIsNamedThereNotInOperatorNew) {
  ExpectPasses("CheckStacksNew.exe", "sites");
}

// The check at exit of a console program: the summary on standard error,
// the whole report with the stacks beside the program, the exit code asked
// for; of a program of the Windows subsystem: the summary in a message box.
TEST(CheckStacks, TheCheckAtExitTellsOfTheLeaksAndEndsWithTheCodeAskedFor) {
  kestrin_test::ScratchDir dir("CheckStacksAtExit");
  const std::string report = BesideTests("CheckStacksNew.leaks.txt");
  DeleteFileA(report.c_str());
  const auto run = kestrin_test::RunTool("CheckStacksNew.exe", "atexit", dir.File("out"));
  EXPECT_EQ(3u, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.out.find("main returns")) << run.output;
  EXPECT_NE(std::string::npos, run.err.find("Kestrin: this program leaked memory.")) << run.output;
  EXPECT_NE(std::string::npos, run.err.find("8 blocks, 192 bytes, allocated at NewOrder (CheckStacksNew.cpp:"))
      << run.output;
  EXPECT_NE(std::string::npos, run.err.find("The whole report, with the stacks: ")) << run.output;
  EXPECT_NE(std::string::npos, run.err.find("CheckStacksNew.leaks.txt")) << run.output;
  const std::string text = ReadAll(report);
  EXPECT_EQ(0u, text.find("未释放的内存：\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("      24 ")) << text;
  EXPECT_NE(std::string::npos, text.find("\r\nLeaks by allocation site: 9 blocks, 208 bytes at 2 sites")) << text;
  EXPECT_NE(std::string::npos, text.find("\r\n      NewOrder (CheckStacksNew.cpp:")) << text;
  // The leaks noted while they still existed: in groups, and one by one.
  EXPECT_NE(std::string::npos, text.find("\r\nLeaks by type: 9 blocks, 208 bytes in 2 groups")) << text;
  EXPECT_NE(std::string::npos, text.find("\r\n          8 blocks          192 bytes  data, 24 bytes\r\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("\r\n        → text \"an order's note\"\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\r\nLeaks by heap: 9 blocks, 208 bytes in 1 group:\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("(the C run-time's heap, msvcrt.dll)\r\n")) << text;
  EXPECT_TRUE(DeleteFileA(report.c_str()));
}

// A watcher of the message box titled "Kestrin": its text, then OK.
struct BoxWatch {
  std::string text;
  static DWORD WINAPI Watch(void *context) {
    auto *watch = static_cast<BoxWatch *>(context);
    for (int tries = 0; tries < 3000; ++tries) {
      const HWND box = FindWindowA("#32770", "Kestrin");
      if (box != nullptr) {
        char text[4096] = {};
        GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
        watch->text = text;
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        return 0;
      }
      Sleep(20);
    }
    return 1;
  }
};

TEST(CheckStacks, AWindowsProgramsCheckAtExitShowsItsSummaryInAMessageBox) {
  kestrin_test::ScratchDir dir("CheckStacksAtExitGui");
  const std::string report = BesideTests("CheckStacksNewGui.leaks.txt");
  DeleteFileA(report.c_str());
  BoxWatch watch;
  const HANDLE watcher = CreateThread(nullptr, 0, BoxWatch::Watch, &watch, 0, nullptr);
  ASSERT_NE(nullptr, watcher);
  const auto run = kestrin_test::RunTool("CheckStacksNewGui.exe", "atexit", dir.File("out"));
  WaitForSingleObject(watcher, INFINITE);
  CloseHandle(watcher);
  EXPECT_EQ(3u, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, watch.text.find("Kestrin: this program leaked memory.")) << watch.text;
  EXPECT_NE(std::string::npos, watch.text.find("allocated at NewOrder (CheckStacksNew.cpp:")) << watch.text;
  EXPECT_NE(std::string::npos, watch.text.find("CheckStacksNewGui.leaks.txt")) << watch.text;
  EXPECT_EQ("", run.err);
  EXPECT_NE(std::string::npos, ReadAll(report).find("Leaks by allocation site: ")) << run.output;
  EXPECT_TRUE(DeleteFileA(report.c_str()));
}

} // namespace
