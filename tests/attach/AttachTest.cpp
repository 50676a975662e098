// KestrinAttach through real processes: the target program of tests/attach
// (KestrinAttachTarget.exe, which allocates on command), Wine's own notepad,
// and the tool run as a user runs it, with its output and exit code. Every
// case also checks that nothing of the run stayed in the target.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/Handles.h"
#include "tests/attach/AttachSupport.h"
#include "tests/attach/UnixShell.h"
#include "tools/attach/protocol/AttachProtocol.h"
#include "tools/attach/tool/RemoteAgent.h"

using kestrin::TKernelHandle;

using namespace kestrin_attach_test;

namespace {

// The run's own temporary folder: every process the tests start (targets,
// the tool, notepad) inherits it, so the agent logs each test counts are
// the logs of this run alone, whatever other runs do beside it. Removed,
// with what is left in it, once the tests have ended.
class RunTemporaryFolder : public ::testing::Environment {
public:
  void SetUp() override {
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, temp);
    folder_ = std::string(temp) + "KestrinAttachRun-" + std::to_string(GetCurrentProcessId()) + "\\";
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS)
        << folder_;
    for (const char *name : {"TMP", "TEMP"}) {
      char value[MAX_PATH + 1] = {};
      const DWORD length = GetEnvironmentVariableA(name, value, MAX_PATH);
      saved_.emplace_back(name, length > 0 && length <= MAX_PATH ? value : "");
      SetEnvironmentVariableA(name, folder_.c_str());
    }
  }
  void TearDown() override {
    for (const auto &[name, value] : saved_)
      SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
    RemoveFolder(folder_);
  }

private:
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

[[maybe_unused]] ::testing::Environment *const runTemporaryFolder =
    ::testing::AddGlobalTestEnvironment(new RunTemporaryFolder);

class AttachTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(target_.Ready()); }
  std::string Pid() const { return std::to_string(target_.Id()); }

  Scratch scratch_;
  Target target_;
};

// --- the report ----------------------------------------------------------------

TEST_F(AttachTest, CompareNamesExactlyTheNewBlocksWithTheirClassesAndTexts) {
  target_.Do("object TCustomer");
  target_.Do(std::string("string ") + "订单管理");
  const std::string given = Hex8(target_.Do("buffer 64"));
  const std::string baseline = scratch_ / "baseline.log";
  const ToolResult snapshot =
      Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline));
  ASSERT_EQ(snapshot.code, 0u) << snapshot.err;
  EXPECT_NE(snapshot.out.find("written to " + baseline), std::string::npos) << snapshot.out;

  std::map<std::string, std::string> expected;
  expected[Hex8(target_.Do("object TOrder"))] = u8"      16 Ｃ\tTOrder";
  expected[Hex8(target_.Do("object TOrder"))] = u8"      16 Ｃ\tTOrder";
  expected[Hex8(target_.Do("object TConnection"))] = u8"      16 Ｃ\tTConnection";
  expected[Hex8(target_.Do(std::string("string ") + "未关闭的连接"))] =
      u8"      21 Ｓ\t未关闭的连接";
  expected[Hex8(target_.Do("buffer 32"))] = u8"      32 Ｂ\tEFBEADDE000000000000000000000000";
  target_.Do("free " + target_.Do("object TCustomer")); // come and gone: no leak
  target_.Do("free " + given);

  const ToolResult compare = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
  EXPECT_EQ(compare.code, 1u) << compare.err;
  EXPECT_EQ(compare.err, "");
  const Report report = ParseReport(compare.out);
  EXPECT_EQ(report.leaks, expected) << compare.out;
  EXPECT_EQ(report.leftovers, std::set<std::string>{given}) << compare.out;
  EXPECT_EQ(report.summary,
            "Summary: 5 leaked blocks, 101 bytes; 1 address left over from the baseline.")
      << compare.out;
  EXPECT_NE(compare.out.find(u8"  by class: TOrder 2 TConnection 1"), std::string::npos)
      << compare.out;
}

// The agent looks at each leaked block inside the target: C++ objects of a
// module built by MinGW g++ -O2 (namespaces, templates, multiple
// inheritance) get their dynamic type under the library's line, nothing
// else gets a name, no byte past a block is shown, and the summary groups
// the objects by type, in the C run-time's heap by name.
TEST_F(AttachTest, CompareNamesCppObjectsByTheirDynamicTypeInsideTheTarget) {
  const std::string baseline = scratch_ / "baseline.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
  const int count = std::atoi(target_.Do("cxx").c_str());
  ASSERT_GT(count, 10);
  std::map<std::string, std::string> expected; // block starts: the name each must get
  for (int i = 0; i < count; ++i) {
    std::istringstream fixture(target_.Do("cxx-fixture " + std::to_string(i)));
    std::string address, name;
    unsigned long offset = 0;
    fixture >> address >> offset >> std::ws;
    std::getline(fixture, name);
    if (offset == 0)
      expected[address] = name;
  }
  const std::string buffer = Hex8(target_.Do("buffer 12"));

  const ToolResult compare = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
  EXPECT_EQ(compare.code, 1u) << compare.err;
  const Report report = ParseReport(compare.out);
  for (const auto &note : report.notes)
    if (note.second.rfind("C++ object ", 0) == 0) {
      const auto found = expected.find(note.first);
      ASSERT_NE(found, expected.end()) << "a false name: " << note.first << " " << note.second;
      EXPECT_EQ(note.second, "C++ object " + found->second);
    }
  for (const auto &object : expected) {
    ASSERT_EQ(report.notes.count(object.first), 1u) << object.first << compare.out;
    if (object.second == "-")
      EXPECT_EQ(report.notes.at(object.first).find("C++"), std::string::npos)
          << report.notes.at(object.first);
    else
      EXPECT_EQ(report.notes.at(object.first), "C++ object " + object.second);
  }
  EXPECT_EQ(report.notes.at(buffer), "bytes EFBEADDE 00000000 00000000") << "12 bytes, no more";
  EXPECT_NE(compare.out.find("  the C++ objects by their dynamic type, as named in the process:"),
            std::string::npos)
      << compare.out;
  EXPECT_NE(compare.out.find(u8"Ｃ app::Circle, heap "), std::string::npos) << compare.out;
  EXPECT_NE(compare.out.find("(the C run-time's heap, msvcrt.dll)"), std::string::npos) << compare.out;
  EXPECT_FALSE(HasAttachModules(StateOf(target_.Id())));
  EXPECT_EQ(target_.Do("raise"), "1");
  target_.Do("ping");
}

// The agent pairs the logs before the library compares what is left;
// --whole has the library read the whole logs. The two print the same lines
// for the program's blocks (the same logs giving the same report is shown in
// tests/kit; two runs here differ in the system's blocks of each run).
TEST_F(AttachTest, CompareAndCompareWholePrintTheSameReport) {
  target_.Do("many 3000");
  const std::string baseline = scratch_ / "baseline.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
  target_.Do("drop 30");
  target_.Do("many 20 24");
  target_.Do("object TOrder");
  target_.Do(std::string("string ") + "未关闭的连接");
  // The library's first load in a process initialises system parts for good.
  ASSERT_LE(Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline)).code, 1u);
  const ToolResult paired = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
  const ToolResult whole =
      Attach(scratch_, "--quiet --whole compare " + Pid() + " " + Quoted(baseline));
  EXPECT_EQ(paired.code, 1u) << paired.err;
  EXPECT_EQ(whole.code, paired.code) << whole.err;
  // Each run leaves the system's few small blocks of its thread elsewhere:
  // the blocks compared are the program's own.
  const auto own = [](const std::string &out) {
    std::map<std::string, std::string> leaks;
    for (const auto &leak : ParseReport(out).leaks)
      if (leak.second.rfind(u8"      24 ", 0) == 0 ||
          leak.second.find(u8"TOrder") != std::string::npos ||
          leak.second.find(u8"未关闭的连接") != std::string::npos)
        leaks.insert(leak);
    return leaks;
  };
  EXPECT_EQ(own(whole.out), own(paired.out)) << whole.out << paired.out;
  EXPECT_GE(own(paired.out).size(), 3u) << paired.out;
}

// 100,000 equal blocks are one line of the summary, in the heap they lie
// in (named by the program that keeps its handle in its data); the other
// leaks are groups of their own, the largest total first.
// --summary leaves the report's lines out.
TEST_F(AttachTest, TheSummaryGroupsTheLeaksAndSaysWhichHeapEachGroupLiesIn) {
  std::istringstream heaps(target_.Do("heaps"));
  std::string dataHeap, processHeap;
  heaps >> dataHeap >> processHeap;
  const std::string baseline = scratch_ / "baseline.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
  target_.Do("many 100000 28"); // zero-filled: each looks like an implausible string
  target_.Do("object TOrder");
  target_.Do("object TOrder");
  target_.Do(std::string("string ") + "未关闭的连接");

  const ToolResult compare =
      Attach(scratch_, "--quiet --summary --top 3 compare " + Pid() + " " + Quoted(baseline));
  EXPECT_EQ(compare.code, 1u) << compare.err;
  EXPECT_EQ(compare.err, "");
  std::string out = compare.out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  // The program itself may free a block meanwhile: the left-over count is its.
  const std::string totals = "Summary: 100003 leaked blocks, 2800053 bytes; ";
  ASSERT_EQ(out.substr(0, totals.size()), totals) << out;
  out.erase(0, out.find('\n') + 1);
  EXPECT_EQ(out, "  by kind: \xEF\xBC\xA3 2 \xEF\xBC\xB3 1 \xEF\xBD\x93 100000\n"
                 "  by class: TOrder 2\n"
                 "  3 groups, the largest total first:\n"
                 "     100000 blocks      2800000 bytes  \xEF\xBD\x93 size 28, heap " +
                     dataHeap +
                     " (a heap of KestrinAttachTarget.exe)\n"
                     "          2 blocks           32 bytes  \xEF\xBC\xA3 TOrder, heap " +
                     dataHeap +
                     " (a heap of KestrinAttachTarget.exe)\n"
                     "          1 block            21 bytes  \xEF\xBC\xB3 size 21, heap " +
                     processHeap + " (the process heap)\n");
}

TEST_F(AttachTest, FiftyRunsLeaveTheTargetAsTheyFoundIt) {
  const std::string log = scratch_ / "round.log";
  // The first run of all: what the library's first load in a process starts
  // for good (the common controls, the C run-time's locale) is there before
  // its walk already.
  const std::string first = scratch_ / "first.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(first)).code, 0u);
  const ProcessState before = StateOf(target_.Id());
  const std::string handlesBefore = target_.Do("handles");
  const std::size_t temporaryBefore = AgentTemporaryFiles();
  ASSERT_FALSE(HasAttachModules(before));

  for (int round = 0; round < 50; ++round) {
    const ToolResult snapshot = Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(log));
    ASSERT_EQ(snapshot.code, 0u) << "round " << round << ": " << snapshot.err;
    const ToolResult compare = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(log));
    ASSERT_EQ(compare.code, 0u) << "round " << round << ": " << compare.out << compare.err;
    ASSERT_TRUE(ParseReport(compare.out).same) << compare.out;
    ASSERT_EQ(snapshot.err + compare.err, "") << "round " << round;
  }

  const ProcessState after = StateOf(target_.Id());
  // Neither the tool nor the library it loads leaves handles or heap blocks,
  // nor moves one: the last comparison, against the snapshot before the
  // fifty rounds, is all clear.
  EXPECT_EQ(std::stol(target_.Do("handles")), std::stol(handlesBefore));
  const ToolResult last = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(first));
  EXPECT_EQ(last.code, 0u) << last.out << last.err;
  EXPECT_TRUE(ParseReport(last.out).same) << last.out;

  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.modules, before.modules);
  EXPECT_EQ(AgentTemporaryFiles(), temporaryBefore);
  std::vector<std::string> files = scratch_.Files();
  EXPECT_EQ(files, (std::vector<std::string>{"first.log", "round.log"}));
  target_.Do("ping");
}

// Two comparisons of one idle process at once. The process holds its heap
// locked while both tools come, so that both go on at the same moment: one
// runs and finds nothing, the other is refused. The threads a refused run
// would start in the process have blocks of their own (their TLS and fiber
// data), which must not stand in the log of the one that runs.
TEST_F(AttachTest, TwoComparesAtOnceOneIsRefusedAndTheOtherFindsNothing) {
  // The first lock's thread initialises for good what every later one reuses.
  target_.Do("lock 1 process");
  Sleep(100);
  const std::string warm = scratch_ / "warm.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(warm)).code, 0u);
  ASSERT_LE(Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(warm)).code, 1u);
  const std::string baseline = scratch_ / "idle.log";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
    // Long enough that the second tool reaches the process while the first
    // still runs, however slowly Wine starts it.
    target_.Do("lock 3000 process");
    ToolRun first(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
    ToolRun second(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
    int refused = 0;
    for (const ToolResult &result : {first.Finish(), second.Finish()}) {
      if (result.code == 2) {
        EXPECT_NE(result.err.find("another KestrinAttach run is working in"), std::string::npos)
            << result.err;
        ++refused;
        continue;
      }
      EXPECT_EQ(result.code, 0u) << result.out << result.err;
      EXPECT_TRUE(ParseReport(result.out).same) << result.out;
    }
    EXPECT_EQ(refused, 1);
  }
  EXPECT_TRUE(AgentLeaves(target_.Id(), 15000));
  target_.Do("ping");
}

// A console program that never loaded the window system: the library's
// load brings those modules in, and they stay; both logs hold them.
TEST(AttachConsoleTest, TenComparesOfAProgramWithoutWindowsAreAllClear) {
  Scratch scratch;
  Target console(nullptr, ExeFolder() + "KestrinAttachConsole.exe");
  ASSERT_TRUE(console.Ready());
  ASSERT_EQ(StateOf(console.Id()).modules.count("user32.dll"), 0u);
  // The program's first command frees a start-up block of its C run-time
  // (the first conversion of a number): its own, not the tool's.
  console.Do("buffer 16");
  ExpectTenComparesAllClear(scratch, console.Id());

  // And the comparisons see the program's own blocks.
  const std::string pid = std::to_string(console.Id());
  const std::string planted = Hex8(console.Do("buffer 24"));
  const ToolResult compare =
      Attach(scratch, "--quiet compare " + pid + " " + Quoted(scratch / ("idle-" + pid + ".log")));
  EXPECT_EQ(compare.code, 1u) << compare.err;
  const Report report = ParseReport(compare.out);
  EXPECT_EQ(report.leaks.size(), 1u) << compare.out;
  EXPECT_EQ(report.leaks.count(planted), 1u) << compare.out;
  EXPECT_EQ(report.summary,
            "Summary: 1 leaked block, 24 bytes; 0 addresses left over from the baseline.");
  EXPECT_FALSE(HasAttachModules(StateOf(console.Id())));
}

// --- finding the process ---------------------------------------------------------

TEST_F(AttachTest, ListShowsTheTargetAndEachFormOfItsIdNamesIt) {
  const ToolResult list = Attach(scratch_, "list");
  EXPECT_EQ(list.code, 0u) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out.rfind("        ID  NAME", 0), 0u) << list.out;
  const std::string line = ListLine(list.out, target_.Id());
  EXPECT_NE(line.find("  KestrinAttachTarget.exe"), std::string::npos) << list.out;
  EXPECT_NE(ListLine(list.out, GetCurrentProcessId()).find("  test_attach.exe"), std::string::npos)
      << list.out;

  char upper[16], lower[16];
  std::snprintf(upper, sizeof(upper), "%lX", static_cast<unsigned long>(target_.Id()));
  std::snprintf(lower, sizeof(lower), "%lx", static_cast<unsigned long>(target_.Id()));
  const struct {
    const char *what;
    std::string process;
  } forms[] = {
      {"decimal", Pid()},
      {"decimal after zeros, as pasted from a hex listing", "0000" + Pid()},
      {"hex after 0x", std::string("0x") + upper},
      {"hex in lower case after 0X, with zeros", std::string("0X000") + lower},
  };
  for (const auto &form : forms) {
    const ToolResult snapshot =
        Attach(scratch_, "--quiet snapshot " + form.process + " " + Quoted(scratch_ / "id.log"));
    EXPECT_EQ(snapshot.code, 0u) << form.what << ": " << snapshot.err;
    EXPECT_NE(snapshot.out.find(" of process " + Pid() + " written"), std::string::npos)
        << form.what << ": " << snapshot.out;
  }
}

// LOG and BASELINE as a user types them: relative to the tool's current
// folder (the program's is another one) or a Unix name, which Wine's Z:
// drive maps. The file lands where the tool's folder says, the output names
// it by its full Windows name, and a comparison reads the baseline by the
// same relative name.
TEST_F(AttachTest, RelativeAndUnixLogNamesMeanTheToolsFolder) {
  char programFolder[MAX_PATH + 1] = {}; // the target's current folder: ours
  GetCurrentDirectoryA(MAX_PATH, programFolder);
  const std::string folder = scratch_ / "";
  const std::string relative = "relative-" + Pid() + ".log", dotted = "dotted-" + Pid() + ".log";
  const struct {
    const char *what;
    std::string given, file;
  } names[] = {
      {"relative", relative, scratch_ / relative},
      {"relative after .\\", ".\\" + dotted, scratch_ / dotted},
      {"Unix", kestrin_test_unix::UnixName(scratch_ / "unix.log"), scratch_ / "unix.log"},
  };
  for (const auto &name : names) {
    SCOPED_TRACE(name.what);
    ASSERT_FALSE(name.given.empty());
    const ToolResult snapshot =
        ToolRun(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(name.given), folder).Finish();
    EXPECT_EQ(snapshot.code, 0u) << snapshot.err;
    EXPECT_NE(GetFileAttributesA(name.file.c_str()), INVALID_FILE_ATTRIBUTES) << snapshot.out;
    EXPECT_NE(snapshot.out.find(" written to " + name.file), std::string::npos) << snapshot.out;
    const std::string misplaced =
        std::string(programFolder) + "\\" + name.file.substr(name.file.find_last_of('\\') + 1);
    EXPECT_EQ(GetFileAttributesA(misplaced.c_str()), INVALID_FILE_ATTRIBUTES) << misplaced;
    DeleteSoon(misplaced); // a name of this run's own, should it be there
  }
  const ToolResult compare =
      ToolRun(scratch_, "--quiet --summary compare " + Pid() + " " + relative, folder).Finish();
  EXPECT_NE(compare.code, 2u) << compare.err;
  EXPECT_EQ(compare.err, "");
  EXPECT_NE(compare.out.find("Summary: "), std::string::npos) << compare.out;
}

// A window title is any program's to set: line ends and terminal escapes
// in it reach the list as dots.
TEST(AttachListTest, ControlCharactersOfATitleShowAsDots) {
  if (GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0)
    GTEST_SKIP() << "no X display";
  Scratch scratch;
  struct WindowOwner {
    HWND window;
    ~WindowOwner() { DestroyWindow(window); }
  } own{CreateWindowExW(0, L"STATIC", L"Kestrin\x1b[2J\r\nlist\x7f\x9b\x4e2d\tend",
                        WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr, nullptr,
                        nullptr)};
  ASSERT_NE(own.window, nullptr);
  const ToolResult list = Attach(scratch, "list");
  EXPECT_EQ(list.code, 0u) << list.err;
  const std::string line = ListLine(list.out, GetCurrentProcessId());
  const std::string shown = u8"  Kestrin.[2J..list..中.end";
  EXPECT_EQ(line.size() >= shown.size() ? line.substr(line.size() - shown.size()) : line, shown)
      << list.out;
}

// A name names a process only when no other has it: a copy of the target
// under a name of the test's own.
TEST(AttachNameTest, ANameNamesTheOneProcessWithIt) {
  Scratch scratch;
  const std::string name = "KestrinNamed" + std::to_string(GetCurrentProcessId());
  const std::string program = scratch / (name + ".exe");
  ASSERT_TRUE(CopyFileA(TargetProgram().c_str(), program.c_str(), FALSE));
  {
    Target one(nullptr, program);
    ASSERT_TRUE(one.Ready());
    const std::string id = std::to_string(one.Id());
    std::string other = name;
    std::transform(other.begin(), other.end(), other.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    for (const std::string &given : {name + ".exe", other}) {
      const ToolResult snapshot =
          Attach(scratch, "--quiet snapshot " + given + " " + Quoted(scratch / "named.log"));
      EXPECT_EQ(snapshot.code, 0u) << given << ": " << snapshot.err;
      EXPECT_NE(snapshot.out.find(" of process " + id + " written"), std::string::npos)
          << given << ": " << snapshot.out;
    }
    {
      Target two(nullptr, program);
      ASSERT_TRUE(two.Ready());
      const ToolResult several =
          Attach(scratch, "--quiet snapshot " + name + ".exe " + Quoted(scratch / "x.log"));
      EXPECT_EQ(several.code, 2u);
      EXPECT_EQ(several.err.rfind("KestrinAttach: 2 processes are named " + name +
                                      ".exe; give the id of one:\n",
                                  0),
                0u)
          << several.err;
      EXPECT_NE(ListLine(several.err, one.Id()).find(name + ".exe"), std::string::npos)
          << several.err;
      EXPECT_NE(ListLine(several.err, two.Id()).find(name + ".exe"), std::string::npos)
          << several.err;
      EXPECT_EQ(several.out, "");
    }
    const ToolResult none =
        Attach(scratch, "--quiet snapshot " + name + "x.exe " + Quoted(scratch / "x.log"));
    EXPECT_EQ(none.code, 2u);
    EXPECT_EQ(none.err.rfind("KestrinAttach: not a process id: " + name +
                                 "x.exe, nor the name of a running 32-bit process",
                             0),
              0u)
        << none.err;
  }
  DeleteSoon(program);
}

// --- errors ----------------------------------------------------------------------

TEST_F(AttachTest, ErrorsSayWhatAndLeaveNothing) {
  Target other;
  ASSERT_TRUE(other.Ready());
  const std::string otherLog = scratch_ / "other.log";
  ASSERT_EQ(
      Attach(scratch_, "--quiet snapshot " + std::to_string(other.Id()) + " " + Quoted(otherLog))
          .code,
      0u);
  const std::string plainLog = scratch_ / "plain.log";
  {
    TKernelHandle file(
        CreateFileA(plainLog.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    WriteFile(file.Get(), "01DC0370\t      20 \r\n", 20, &written, nullptr);
  }
  const std::string missing = scratch_ / "missing.log";
  const std::size_t temporaryBefore = AgentTemporaryFiles();
  struct Case {
    const char *what;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"no such process", "snapshot 999999 " + Quoted(scratch_ / "x.log"),
       "KestrinAttach: no process with id 999999"},
      {"not a process id", "snapshot 12ab " + Quoted(scratch_ / "x.log"),
       "KestrinAttach: not a process id: 12ab"},
      {"no hex digits after 0x", "snapshot 0x " + Quoted(scratch_ / "x.log"),
       "KestrinAttach: not a process id: 0x (an id is decimal, or hex after 0x)"},
      {"not hex after 0x", "snapshot 0x1G " + Quoted(scratch_ / "x.log"),
       "KestrinAttach: not a process id: 0x1G (an id is decimal, or hex after 0x)"},
      {"hex id beyond 32 bits", "snapshot 0x100000000 " + Quoted(scratch_ / "x.log"),
       "KestrinAttach: not a process id: 0x100000000 (an id is decimal, or hex after 0x)"},
      {"decimal id beyond 32 bits", "snapshot 4294967296 " + Quoted(scratch_ / "x.log"),
       "KestrinAttach: not a process id: 4294967296 (an id is decimal, or hex after 0x)"},
      {"id 0", "snapshot 0 " + Quoted(scratch_ / "x.log"), "KestrinAttach: not a process id: 0"},
      {"unknown command", "look " + Pid() + " x.log", "KestrinAttach: unknown command look"},
      {"baseline missing", "compare " + Pid() + " " + Quoted(missing),
       "KestrinAttach: cannot read the baseline " + missing + ": "},
      {"baseline of another process", "compare " + Pid() + " " + Quoted(otherLog),
       "KestrinAttach: the baseline " + otherLog + " is a snapshot of process " +
           std::to_string(other.Id()) + ", not of process " + Pid()},
      {"baseline not a snapshot", "compare " + Pid() + " " + Quoted(plainLog),
       "KestrinAttach: the baseline " + plainLog +
           " is not a complete log written by KestrinAttach snapshot"},
      {"log in a folder that does not exist",
       "snapshot " + Pid() + " " + Quoted(scratch_ / "no\\such\\folder\\x.log"),
       "KestrinAttach: in process " + Pid() + ": cannot write the log "},
  };
  for (const Case &c : cases) {
    const ToolResult result = Attach(scratch_, "--quiet " + c.arguments);
    EXPECT_EQ(result.code, 2u) << c.what;
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << c.what << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_FALSE(HasAttachModules(StateOf(target_.Id()))) << c.what;
  }
  EXPECT_EQ(AgentTemporaryFiles(), temporaryBefore);
  target_.Do("ping");
}

// The library's own error, raised inside the target: the agent takes it on
// its thread, the tool says it, and the target lives on without the agent.
TEST_F(AttachTest, TheLibrarysErrorInsideTheTargetComesBackAsText) {
  const std::string baseline = scratch_ / "held.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
  // Held open for writing by another program: the comparison refuses it.
  TKernelHandle writer(CreateFileA(baseline.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
  ASSERT_FALSE(writer.Empty());
  // The pairing cannot read it either: the agent writes the later log for
  // the library, which then fails, and the log goes again.
  const std::size_t temporaryBefore = AgentTemporaryFiles();
  const ToolResult result = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
  EXPECT_EQ(result.code, 2u);
  EXPECT_EQ(result.err.rfind("KestrinAttach: in process " + Pid() + ": ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(baseline), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(HasAttachModules(StateOf(target_.Id())));
  EXPECT_EQ(AgentTemporaryFiles(), temporaryBefore);
  // The target's own exception, continued by its own handler, meets nothing
  // the agent left.
  EXPECT_EQ(target_.Do("raise"), "1");
  target_.Do("ping");
}

TEST_F(AttachTest, AccessDeniedWhenTheProcessRefusesTheRights) {
  // A DACL that lets everyone only wait for the process and end it.
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  char aclBuffer[256];
  ACL *acl = reinterpret_cast<ACL *>(aclBuffer);
  InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE | PROCESS_TERMINATE, everyone);
  SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
  SECURITY_ATTRIBUTES security = {sizeof(security), &descriptor, FALSE};
  Target guarded(&security);
  FreeSid(everyone);
  ASSERT_TRUE(guarded.Ready());
  TKernelHandle probe(OpenProcess(PROCESS_VM_WRITE, FALSE, guarded.Id()));
  if (!probe.Empty())
    GTEST_SKIP() << "this system grants every right on its own processes (Wine does)";
  const ToolResult result = Attach(scratch_, "snapshot " + std::to_string(guarded.Id()) + " " +
                                                 Quoted(scratch_ / "x.log"));
  EXPECT_EQ(result.code, 2u);
  EXPECT_EQ(result.err.rfind("KestrinAttach: access to process " + std::to_string(guarded.Id()) +
                                 " is denied",
                             0),
            0u)
      << result.err;
}

// Ctrl+C while the agent works in the target: the tool ends with exit code 2
// and says so (never the 0 a script reads as "no difference"); the agent
// leaves the process by itself as soon as it can go on, its files removed.
TEST_F(AttachTest, AnInterruptedComparisonExitsWithTwoAndTheAgentLeaves) {
  const std::string marker = InterruptMarker();
  const std::string baseline = scratch_ / (marker + ".log");
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
  const std::size_t temporaryBefore = AgentTemporaryFiles();
  target_.Do("lock 3000");
  ToolRun run(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
  ASSERT_TRUE(AgentIsThere(target_.Id(), true, 20000));
  EXPECT_TRUE(kestrin_test_unix::Interrupt("KestrinAttach.exe", marker));
  const ToolResult result = run.Finish(20000);
  EXPECT_EQ(result.code, 2u);
  EXPECT_EQ(result.err, "KestrinAttach: interrupted\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(AgentLeaves(target_.Id(), 15000));
  EXPECT_EQ(AgentTemporaryFiles(), temporaryBefore);
  // The target's own exception, continued by its own handler, meets nothing
  // the agent left.
  EXPECT_EQ(target_.Do("raise"), "1");
}

// The run lock's name is any program's of the same user to take: the tool
// then refuses the run, and nothing of it touches the process.
TEST_F(AttachTest, ARunLockNameTakenByAnotherProgramRefusesTheRun) {
  char start[17];
  const std::uint64_t time = kestrin_attach::ProcessStartTime(target_.Process());
  std::snprintf(start, sizeof(start), "%08lX%08lX", static_cast<unsigned long>(time >> 32),
                static_cast<unsigned long>(time & 0xFFFFFFFFu));
  const std::string name = "Global\\KestrinAttach-" + Pid() + "-" + start;
  const struct {
    const char *what;
    HANDLE (*take)(const char *name);
    std::string message;
  } cases[] = {
      {"an event of that name",
       [](const char *name) { return CreateEventA(nullptr, TRUE, FALSE, name); },
       "KestrinAttach: cannot take the run lock " + name + " of process " + Pid() +
           ": another program holds that name for an object of another kind"},
      {"a mutex of that name, held",
       [](const char *name) { return CreateMutexA(nullptr, TRUE, name); },
       "KestrinAttach: another KestrinAttach run is working in process " + Pid()},
  };
  for (const auto &c : cases) {
    const TKernelHandle object(c.take(name.c_str()));
    ASSERT_FALSE(object.Empty()) << c.what;
    const ToolResult result =
        Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(scratch_ / "locked.log"));
    EXPECT_EQ(result.code, 2u) << c.what;
    EXPECT_EQ(result.err, c.message + "\n") << c.what;
    EXPECT_FALSE(HasAttachModules(StateOf(target_.Id()))) << c.what;
  }
  EXPECT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(scratch_ / "free.log")).code,
            0u);
}

// A library of the program's own that happens to be called Kestrin.dll and
// keeps the C run-time's heap handle: that heap is walked all the same, and
// a malloc leak is reported. Only the heaps of the Kestrin.dll the agent
// loads are left out.
TEST_F(AttachTest, AModuleOfTheProgramNamedKestrinDllHidesNoHeap) {
  target_.Do("foreign");
  const std::string baseline = scratch_ / "foreign.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
  ASSERT_LE(Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline)).code, 1u);
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
  // Larger than the hole the C run-time's data of the agent's thread leaves
  // at its end, which a smaller block could take (its address then pairs).
  const std::string leaked = Hex8(target_.Do("malloc 3000"));
  const ToolResult compare = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
  EXPECT_EQ(compare.code, 1u) << compare.out << compare.err;
  const Report report = ParseReport(compare.out);
  EXPECT_EQ(report.leaks.count(leaked), 1u) << compare.out;
  EXPECT_EQ(report.leaks.size(), 1u) << compare.out;
  const ProcessState after = StateOf(target_.Id());
  EXPECT_EQ(after.modules.count("kestrinagent.dll"), 0u);
  EXPECT_EQ(after.modules.count("kestrin.dll"), 1u) << "the program's own library stays";
  EXPECT_EQ(target_.Do("raise"), "1");
}

// A process killed at the moment the tool attaches refuses what the tool
// asks of it (access denied) a moment before it counts as ended: the tool
// says it has ended, whichever call it was.
TEST(AttachEndedTest, AProcessKilledAsTheToolAttachesHasEnded) {
  Target target;
  ASSERT_TRUE(target.Ready());
  const kestrin_attach::TTargetProcess process(target.Id());
  TerminateProcess(target.Process(), 3);
  try {
    const kestrin_attach::TRemoteAgent agent(process, ExeFolder() + "KestrinAgent.dll", 5000);
    ADD_FAILURE() << "the agent was loaded into an ended process";
  } catch (const kestrin_attach::TAttachError &error) {
    EXPECT_EQ(std::string(error.what()), "process " + std::to_string(target.Id()) + " has ended");
  }
}

// A target program started through the shell in Locale (Wine gives a
// program started so the shell's locale, and with it its code page), idle
// for a minute, ended with the owner.
class LocaleTarget {
public:
  LocaleTarget(const Scratch &scratch, const std::string &locale) {
    const std::string started = scratch / ("started-" + locale + ".txt");
    const std::string program = kestrin_test_unix::UnixName(TargetProgram());
    const std::string output = kestrin_test_unix::UnixName(started);
    if (program.empty() || output.empty() ||
        !kestrin_test_unix::RunShell("(sleep 60 | LANG=" + locale + " LC_ALL=" + locale +
                                     " wine '" + program + "' > '" + output +
                                     "' 2>/dev/null &)"))
      return;
    for (DWORD start = GetTickCount(); id_ == 0 && GetTickCount() - start < 30000; Sleep(50)) {
      const std::string line = ReadFileBytes(started);
      if (line.size() > 3 && line.back() == '\n')
        id_ = std::stoul(line.substr(3));
    }
    process_.Reset(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id_));
  }
  ~LocaleTarget() {
    if (!process_.Empty()) {
      TerminateProcess(process_.Get(), 0);
      WaitForSingleObject(process_.Get(), 10000);
    }
  }
  LocaleTarget(const LocaleTarget &) = delete;
  LocaleTarget &operator=(const LocaleTarget &) = delete;
  DWORD Id() const { return id_; }

private:
  DWORD id_ = 0;
  TKernelHandle process_;
};

// Programs in other code pages than the tool's (936): the agent's error texts
// reach the user in the tool's terms (the system's words in the program's
// language, printed as UTF-8), and a file name means the same file in both,
// or is refused where the program's code page cannot write it. (Russian,
// 1251, for the texts; Danish, 1252, for a name: a Russian file name needs
// the Linux locale ru_RU, which the build machine need not have.)
TEST(AttachCodePageTest, TextsAndNamesCrossCodePagesIntact) {
  Scratch scratch;
  LocaleTarget russian(scratch, "ru_RU.UTF-8"), danish(scratch, "da_DK.UTF-8");
  ASSERT_NE(russian.Id(), 0u) << "the Russian target did not start";
  ASSERT_NE(danish.Id(), 0u) << "the Danish target did not start";
  const std::string ru = std::to_string(russian.Id());
  const struct {
    const char *what;
    DWORD process;
    std::string log;
    DWORD code;
    std::string begins, holds; // UTF-8, on stderr
  } cases[] = {
      {"a folder that does not exist: the system's words, in Russian", russian.Id(),
       scratch / "no\\such\\folder\\x.log", 2,
       "KestrinAttach: in process " + ru + ": cannot write the log ", u8"Путь не найден"},
      {"a name in Chinese, which the Russian code page cannot write", russian.Id(),
       scratch / "日志.log", 2,
       "KestrinAttach: in process " + ru + ": the file name " + scratch / u8"日志.log" +
           " cannot be written in the process's code page",
       ""},
      {"a name that both code pages write", danish.Id(), scratch / "résumé.log", 0, "", ""},
  };
  for (const auto &c : cases) {
    const ToolResult result = Attach(scratch, "--quiet snapshot " + std::to_string(c.process) +
                                                  " " + Quoted(c.log));
    EXPECT_EQ(result.code, c.code) << c.what << ": " << result.err;
    EXPECT_EQ(result.err.rfind(c.begins, 0), 0u) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(c.holds), std::string::npos) << c.what << ": " << result.err;
    EXPECT_EQ(GetFileAttributesA(c.log.c_str()) != INVALID_FILE_ATTRIBUTES, c.code == 0) << c.what;
  }
  // Danish collation joins pairs of hexadecimal digits, so the agent cannot
  // pair there: it writes the later log, and the library compares the whole
  // logs as with --whole; no log of the run is left.
  const std::string danishLog = scratch / "danish.log";
  ASSERT_EQ(Attach(scratch, "--quiet snapshot " + std::to_string(danish.Id()) + " " +
                                Quoted(danishLog))
                .code,
            0u);
  const std::size_t temporaryBefore = AgentTemporaryFiles();
  for (const char *whole : {"", "--whole "}) {
    const ToolResult result = Attach(scratch, std::string("--quiet ") + whole + "compare " +
                                                  std::to_string(danish.Id()) + " " +
                                                  Quoted(danishLog));
    EXPECT_LE(result.code, 1u) << whole << result.err;
    EXPECT_EQ(result.err, "") << whole;
    EXPECT_NE(result.out, "") << whole;
    EXPECT_EQ(AgentTemporaryFiles(), temporaryBefore) << whole;
  }
}

// A target killed while the library compares inside it keeps the library's
// index in its temporary folder (the library names and holds it): the tool
// removes it once the process is gone, and the agent's logs with it.
TEST_F(AttachTest, ATargetKilledDuringTheComparisonLeavesNoIndex) {
  Target ending;
  ASSERT_TRUE(ending.Ready());
  const std::string pid = std::to_string(ending.Id());
  ending.Do("many 60000");
  const std::string baseline = scratch_ / "killed.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + pid + " " + Quoted(baseline)).code, 0u);
  ending.Do("drop 100");
  const std::set<std::string> indexesBefore = IndexFiles();
  const std::size_t temporaryBefore = AgentTemporaryFiles();
  // --whole: the library's comparison of the whole logs takes seconds.
  ToolRun run(scratch_, "--quiet --whole compare " + pid + " " + Quoted(baseline));
  bool indexed = false;
  for (DWORD start = GetTickCount(); !indexed && GetTickCount() - start < 60000; Sleep(20))
    indexed = IndexFiles().size() > indexesBefore.size();
  ASSERT_TRUE(indexed) << "the library never made its index";
  TerminateProcess(ending.Process(), 3);
  const ToolResult result = run.Finish(30000);
  EXPECT_EQ(result.code, 2u);
  EXPECT_EQ(result.err, "KestrinAttach: process " + pid + " ended before KestrinAttach was done\n");
  EXPECT_EQ(IndexFiles(), indexesBefore);
  EXPECT_EQ(AgentTemporaryFiles(), temporaryBefore);
}

// A thread of the target holds its data heap locked: the agent waits there.
TEST_F(AttachTest, AStuckTargetTimesOutAndTheAgentLeavesWhenItCan) {
  const std::string log = scratch_ / "stuck.log";
  target_.Do("lock 4000");
  const ToolResult result =
      Attach(scratch_, "--quiet --timeout 1 snapshot " + Pid() + " " + Quoted(log));
  EXPECT_EQ(result.code, 2u);
  EXPECT_EQ(result.err.rfind("KestrinAttach: no answer from process " + Pid() + " within 1 s", 0),
            0u)
      << result.err;
  EXPECT_LT(result.milliseconds, 3500u);
  EXPECT_TRUE(AgentLeaves(target_.Id(), 15000));
  EXPECT_EQ(scratch_.Files().size(), 0u) << "no log and no part of one";
  target_.Do("ping");
}

// A target that ended while its agent compared, after the tool had given up,
// leaves its temporary log; the next comparison anywhere removes it, and
// only it.
TEST_F(AttachTest, AComparisonRemovesTheLogsOfAgentsWhoseProcessEnded) {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  Target other;
  ASSERT_TRUE(other.Ready());
  const std::string orphan = std::string(temp) + "KestrinAttach-999996-4.log";
  const std::string live =
      std::string(temp) + "KestrinAttach-" + std::to_string(other.Id()) + "-4.log";
  for (const std::string &name : {orphan, live})
    TKernelHandle(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  const std::string log = scratch_ / "orphans.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(log)).code, 0u);
  ASSERT_LE(Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(log)).code, 1u);
  EXPECT_EQ(GetFileAttributesA(orphan.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(live.c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileA(live.c_str());
  DeleteFileA(orphan.c_str());
}

// The process holds the other end of the agent's pipe: a hostile one says it
// creates some file of the user's and ends. The tool removes only the files
// it names itself from the process id and its own arguments.
TEST_F(AttachTest, ATargetThatNamesAnotherFileAndEndsCostsNoFile) {
  const std::string victim = scratch_ / "precious.txt";
  const std::string baseline = scratch_ / "hostile.log";
  struct Case {
    const char *command;
    std::string named;
  };
  const Case cases[] = {{"snapshot", victim}, {"compare", baseline}, {"compare", victim}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " naming " + c.named);
    {
      TKernelHandle file(
          CreateFileA(victim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      DWORD written = 0;
      WriteFile(file.Get(), "mine", 4, &written, nullptr);
    }
    Target hostile;
    ASSERT_TRUE(hostile.Ready());
    const std::string pid = std::to_string(hostile.Id());
    ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + pid + " " + Quoted(baseline)).code, 0u);
    hostile.Do("impostor " + c.named);
    const std::string file = std::string(c.command) == "snapshot" ? scratch_ / "new.log" : baseline;
    const ToolResult result =
        Attach(scratch_, std::string("--quiet ") + c.command + " " + pid + " " + Quoted(file));
    EXPECT_EQ(result.code, 2u);
    EXPECT_EQ(result.err,
              "KestrinAttach: process " + pid + " ended before KestrinAttach was done\n");
    EXPECT_EQ(ReadFileBytes(victim), "mine");
    EXPECT_NE(GetFileAttributesA(baseline.c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

// The agent waits for a heap lock when its process is ended: the tool says
// so, and removes what the agent had begun to write (the snapshot's part
// beside the log, the comparison's later log in the temporary folder).
TEST_F(AttachTest, ATargetThatEndsDuringTheWalkIsReported) {
  for (const char *command : {"snapshot", "compare"}) {
    SCOPED_TRACE(command);
    Target ending;
    ASSERT_TRUE(ending.Ready());
    const std::string pid = std::to_string(ending.Id());
    const std::string log = scratch_ / "ended.log";
    if (std::string(command) == "compare") {
      ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + pid + " " + Quoted(log)).code, 0u);
    }
    const std::size_t temporaryBefore = AgentTemporaryFiles();
    ending.Do("lock 30000");
    ToolRun run(scratch_, std::string("--quiet ") + command + " " + pid + " " + Quoted(log));
    // The agent is in the target, walking its heaps up to the locked one.
    ASSERT_TRUE(AgentIsThere(ending.Id(), true, 20000));
    TerminateProcess(ending.Process(), 3);
    const ToolResult result = run.Finish(20000);
    EXPECT_EQ(result.code, 2u);
    EXPECT_EQ(result.err,
              "KestrinAttach: process " + pid + " ended before KestrinAttach was done\n");
    for (const std::string &name : scratch_.Files())
      EXPECT_TRUE(name.rfind("ended.log", 0) != 0 || name == "ended.log") << name << " stayed";
    EXPECT_EQ(AgentTemporaryFiles(), temporaryBefore);
    DeleteSoon(log);
  }
}

TEST_F(AttachTest, ProgressEverySecondUnlessQuiet) {
  const std::string log = scratch_ / "progress.log";
  for (const bool quiet : {false, true}) {
    target_.Do("lock 2500");
    const ToolResult result = Attach(scratch_, std::string(quiet ? "--quiet " : "") + "snapshot " +
                                                   Pid() + " " + Quoted(log));
    ASSERT_EQ(result.code, 0u) << result.err;
    if (quiet) {
      EXPECT_EQ(result.err, "");
      continue;
    }
    // The first heap is walked, then the agent waits for the locked one.
    std::istringstream lines(result.err);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      EXPECT_EQ(line.rfind("KestrinAttach: ", 0), 0u) << line;
      EXPECT_NE(line.find(" blocks walked"), std::string::npos) << line;
      ++count;
    }
    EXPECT_GE(count, 2) << result.err;
  }
}

// The timeout counts silence, not the run: the agent reports every second of
// a comparison that takes several (the library's on the whole logs).
TEST_F(AttachTest, ALongComparisonKeepsTalkingAndDoesNotTimeOut) {
  target_.Do("many 120000");
  const std::string log = scratch_ / "long.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(log)).code, 0u);
  target_.Do("drop 100");
  target_.Do("many 100 24");
  const ToolResult result =
      Attach(scratch_, "--timeout 2 --whole compare " + Pid() + " " + Quoted(log));
  EXPECT_EQ(result.code, 1u) << result.err;
  ASSERT_GT(result.milliseconds, 4000u) << "the comparison was too short to show it";
  EXPECT_NE(result.err.find("KestrinAttach: comparing "), std::string::npos) << result.err;
  const Report report = ParseReport(result.out);
  EXPECT_EQ(report.leaks.size(), report.leftovers.size());
  // The progress counts leaked blocks, not the report's headings.
  std::istringstream lines(result.err);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.rfind("KestrinAttach: comparing ", 0) != 0)
      continue;
    unsigned long blocks = 0, leaks = 0;
    char word[16] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "KestrinAttach: comparing %lu blocks, %lu leaked %15s",
                          &blocks, &leaks, word),
              3)
        << line;
    EXPECT_LE(leaks, report.leaks.size()) << line;
    EXPECT_EQ(std::string(word), leaks == 1 ? "block" : "blocks") << line;
    EXPECT_EQ(line.substr(line.size() - 7), " so far") << line;
  }
}

// A comparison whose tool goes away while the library compares inside the
// target (killed, or giving up while the agent's thread is held still): the
// report's lines then fail to reach it, which is the library's error inside
// the target. Afterwards the target raises an exception of its own, which
// its own handler continues: it lives, and nothing of the run is left.
TEST_F(AttachTest, TheTargetsOwnExceptionsAfterTheToolWentAwayDuringTheComparison) {
  target_.Do("many 30000");
  const std::string baseline = scratch_ / "gone.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(baseline)).code, 0u);
  // More report lines than one message of the pipe holds.
  target_.Do("many 3000 24");
  enum class Away { Killed, TimedOut };
  int raised = 0;
  for (const Away away : {Away::TimedOut, Away::Killed}) {
    SCOPED_TRACE(away == Away::Killed ? "tool killed" : "tool timed out");
    const std::set<DWORD> threadsBefore = ThreadsOf(target_.Id());
    // --whole: the library's comparison of the whole logs takes seconds.
    ToolRun run(scratch_, std::string(away == Away::TimedOut ? "--timeout 1 " : "") +
                              "--quiet --whole compare " + Pid() + " " + Quoted(baseline));
    bool comparing = false;
    for (DWORD start = GetTickCount(); !comparing && GetTickCount() - start < 60000; Sleep(20))
      comparing = StateOf(target_.Id()).modules.count("kestrin.dll") != 0;
    ASSERT_TRUE(comparing) << "the library never came into the target";
    Sleep(300); // well inside the comparison, which takes seconds
    if (away == Away::Killed) {
      TerminateProcess(run.Process(), 9);
      run.Finish(20000);
    } else {
      std::list<TKernelHandle> held;
      for (DWORD id : ThreadsOf(target_.Id()))
        if (threadsBefore.count(id) == 0) {
          held.emplace_back(OpenThread(THREAD_SUSPEND_RESUME, FALSE, id));
          if (!held.back().Empty())
            SuspendThread(held.back().Get());
        }
      ASSERT_FALSE(held.empty()) << "no thread of the agent";
      const ToolResult result = run.Finish(20000);
      for (const TKernelHandle &thread : held)
        if (!thread.Empty())
          ResumeThread(thread.Get());
      EXPECT_EQ(result.code, 2u) << result.err;
      EXPECT_NE(result.err.find("no answer from process " + Pid()), std::string::npos)
          << result.err;
    }
    EXPECT_TRUE(AgentLeaves(target_.Id(), 60000));
    EXPECT_EQ(target_.Do("raise"), std::to_string(++raised));
    target_.Do("ping");
  }
}

// --- a program no one here wrote -----------------------------------------------

std::string SystemFolder() {
  char system[MAX_PATH + 1] = {};
  GetSystemDirectoryA(system, MAX_PATH);
  return system;
}

// Wine's own notepad, started for a test and ended with it; Window() is
// its main window once it has its edit control (null when it had none
// within 30 s).
class Notepad {
public:
  explicit Notepad(const Scratch &scratch)
      : child_(Quoted(SystemFolder() + "\\notepad.exe"), scratch / "notepad.txt", "", false) {
    if (!child_.Started() || WaitForInputIdle(child_.Process(), 20000) != 0)
      return;
    for (int i = 0; i < 100 && window_ == nullptr; ++i, Sleep(100))
      for (HWND window = FindWindowExA(nullptr, nullptr, "Notepad", nullptr); window != nullptr;
           window = FindWindowExA(nullptr, window, "Notepad", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == child_.Id() && FindWindowExA(window, nullptr, "Edit", nullptr) != nullptr)
          window_ = window;
      }
  }
  ~Notepad() {
    if (child_.Started())
      TerminateProcess(child_.Process(), 0);
  }
  Notepad(const Notepad &) = delete;
  Notepad &operator=(const Notepad &) = delete;
  DWORD Id() const { return child_.Id(); }
  HWND Window() const { return window_; }

private:
  Child child_;
  HWND window_ = nullptr;
};

bool HasDisplay() { return GetEnvironmentVariableA("DISPLAY", nullptr, 0) != 0; }

// One of Wine's programs from the system folder, started for a test (and
// idle, waiting for input) and ended with it.
class WineProgram {
public:
  WineProgram(const Scratch &scratch, const std::string &program)
      : child_(Quoted(SystemFolder() + "\\" + program), scratch / (program + ".txt"), "", false) {
    ready_ = child_.Started() && WaitForInputIdle(child_.Process(), 20000) == 0;
    Sleep(500); // its first paint
  }
  ~WineProgram() {
    if (child_.Started())
      TerminateProcess(child_.Process(), 0);
  }
  WineProgram(const WineProgram &) = delete;
  WineProgram &operator=(const WineProgram &) = delete;
  bool Ready() const { return ready_; }
  DWORD Id() const { return child_.Id(); }

private:
  Child child_;
  bool ready_ = false;
};

// Every block of Wine's notepad and winemine, both written in C, taken for
// a leak (a baseline without its blocks): each is looked at in the program
// and none gets a C++ name; the programs go on as before.
TEST(AttachWineProgramsTest, EveryBlockIsNotedAndNoneGetsACppName) {
  if (!HasDisplay())
    GTEST_SKIP() << "no X display";
  for (const char *name : {"notepad.exe", "winemine.exe"}) {
    SCOPED_TRACE(name);
    Scratch scratch;
    WineProgram program(scratch, name);
    ASSERT_TRUE(program.Ready());
    const std::string pid = std::to_string(program.Id());
    const std::string snapshot = scratch / "all.log", empty = scratch / "empty.log";
    ASSERT_EQ(Attach(scratch, "--quiet snapshot " + pid + " " + Quoted(snapshot)).code, 0u);
    // The snapshot's lines but its blocks': the owner line stays.
    std::string all, kept;
    {
      std::ifstream in(snapshot, std::ios::binary);
      all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      end = end == std::string::npos ? all.size() : end + 1;
      const std::string line = all.substr(at, end - at);
      if (!(line.size() > 9 && line[8] == '\t'))
        kept += line;
      at = end;
    }
    std::ofstream(empty, std::ios::binary) << kept;
    const ToolResult compare = Attach(scratch, "--quiet compare " + pid + " " + Quoted(empty));
    EXPECT_EQ(compare.code, 1u) << compare.err;
    const Report report = ParseReport(compare.out);
    EXPECT_GT(report.leaks.size(), 1000u) << compare.out.substr(0, 2000);
    EXPECT_EQ(report.notes.size(), report.leaks.size());
    for (const auto &note : report.notes)
      EXPECT_EQ(note.second.find("C++"), std::string::npos) << note.first << " " << note.second;
    EXPECT_FALSE(HasAttachModules(StateOf(program.Id())));
    EXPECT_EQ(Attach(scratch, "--quiet compare " + pid + " " + Quoted(snapshot)).code <= 1, true)
        << "the program still answers";
  }
}

TEST(AttachNotepadTest, TenComparesOfAnIdleNotepadAreAllClearAndListShowsItsTitle) {
  if (!HasDisplay())
    GTEST_SKIP() << "no X display";
  Scratch scratch;
  Notepad notepad(scratch);
  ASSERT_NE(notepad.Window(), nullptr);
  ExpectTenComparesAllClear(scratch, notepad.Id());

  wchar_t title[256] = {};
  const int length = GetWindowTextW(notepad.Window(), title, 256);
  ASSERT_GT(length, 0);
  char utf8[1024] = {};
  WideCharToMultiByte(CP_UTF8, 0, title, length, utf8, sizeof(utf8) - 1, nullptr, nullptr);
  const ToolResult list = Attach(scratch, "list");
  EXPECT_EQ(list.code, 0u) << list.err;
  const std::string line = ListLine(list.out, notepad.Id());
  EXPECT_NE(line.find("  notepad.exe"), std::string::npos) << list.out;
  EXPECT_EQ(line.size() >= std::strlen(utf8) ? line.substr(line.size() - std::strlen(utf8)) : "",
            utf8)
      << list.out;
}

TEST(AttachNotepadTest, SnapshotTypeCompareAndNotepadStillAnswers) {
  if (!HasDisplay())
    GTEST_SKIP() << "no X display";
  Scratch scratch;
  Notepad notepad(scratch);
  ASSERT_NE(notepad.Window(), nullptr);
  const HWND edit = FindWindowExA(notepad.Window(), nullptr, "Edit", nullptr);
  const std::string pid = std::to_string(notepad.Id());
  const std::string baseline = scratch / "notepad.log";

  const ToolResult snapshot = Attach(scratch, "--quiet snapshot " + pid + " " + Quoted(baseline));
  ASSERT_EQ(snapshot.code, 0u) << snapshot.err;
  const std::string typed = "Kestrin was here, typing into notepad.";
  for (char c : typed)
    SendMessageA(edit, WM_CHAR, static_cast<WPARAM>(c), 0);
  const ToolResult compare = Attach(scratch, "--quiet compare " + pid + " " + Quoted(baseline));
  EXPECT_LE(compare.code, 1u) << compare.err;
  EXPECT_EQ(compare.err, "");
  EXPECT_FALSE(ParseReport(compare.out).summary.empty()) << compare.out;
  // Notepad is written in C: a C++ name here would be a false one.
  EXPECT_FALSE(ParseReport(compare.out).notes.empty()) << compare.out;
  EXPECT_EQ(compare.out.find("C++ object"), std::string::npos) << compare.out;

  DWORD_PTR length = 0;
  ASSERT_NE(SendMessageTimeoutA(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length), 0);
  EXPECT_EQ(length, typed.size());
  EXPECT_FALSE(HasAttachModules(StateOf(notepad.Id())));
}

} // namespace
