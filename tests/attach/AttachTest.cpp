// KestrinAttach through real processes: the target program of tests/attach
// (KestrinAttachTarget.exe, which allocates on command), Wine's own notepad,
// and the tool run as a user runs it, with its output and exit code. Every
// case also checks that nothing of the run stayed in the target.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/Handles.h"

using kestrin::TKernelHandle;

namespace {

std::string ExeFolder() {
  char name[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, name, MAX_PATH);
  std::string folder(name, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

std::string ReadFileBytes(const std::string &name) {
  std::string bytes;
  TKernelHandle file(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  if (file.Empty())
    return bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  return bytes;
}

// A folder of the test's own under the temporary folder, removed with its files.
class Scratch {
public:
  Scratch() {
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, temp);
    folder_ = std::string(temp) + "KestrinAttachTest-" + std::to_string(GetCurrentProcessId()) +
              "-" + std::to_string(GetTickCount()) + "\\";
    CreateDirectoryA(folder_.c_str(), nullptr);
  }
  ~Scratch() {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder_ + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do
        DeleteFileA((folder_ + found.cFileName).c_str());
      while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(folder_.c_str());
  }
  std::string operator/(const std::string &name) const { return folder_ + name; }
  // The names of the files in the folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder_ + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
      return names;
    do
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        names.push_back(found.cFileName);
    while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
  }

private:
  std::string folder_;
};

// A started process with its standard streams, owned by the test.
class Child {
public:
  // Starts CommandLine; its standard input is a pipe (Input()) when
  // WithInput, its standard output goes to a pipe (ReadLine) or to Output.
  Child(const std::string &commandLine, const std::string &output, const std::string &error,
        bool withPipes, const SECURITY_ATTRIBUTES *processSecurity = nullptr) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
    if (withPipes) {
      HANDLE in = nullptr, out = nullptr;
      CreatePipe(&childIn, &in, &inherit, 0);
      CreatePipe(&out, &childOut, &inherit, 0);
      SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
      SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
      input_ = in;
      output_ = out;
    } else {
      childOut = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    }
    childErr = error.empty() ? nullptr
                             : CreateFileA(error.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                           CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childErr != nullptr ? childErr : childOut;
    PROCESS_INFORMATION info = {};
    std::string line = commandLine;
    started_ =
        CreateProcessA(nullptr, &line[0], const_cast<SECURITY_ATTRIBUTES *>(processSecurity),
                       nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info) != FALSE;
    for (HANDLE handle : {childIn, childOut, childErr})
      if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    if (started_) {
      process_ = info.hProcess;
      id_ = info.dwProcessId;
      CloseHandle(info.hThread);
    }
  }
  ~Child() {
    if (input_ != nullptr)
      CloseHandle(input_);
    if (output_ != nullptr)
      CloseHandle(output_);
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0)
        TerminateProcess(process_, 9);
      CloseHandle(process_);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool Started() const { return started_; }
  HANDLE Process() const { return process_; }
  DWORD Id() const { return id_; }
  void Write(const std::string &text) {
    DWORD written = 0;
    WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  std::string ReadLine() {
    std::string line;
    char c = 0;
    DWORD read = 0;
    while (ReadFile(output_, &c, 1, &read, nullptr) && read == 1 && c != '\n')
      line += c;
    return line;
  }
  // The exit code once it has ended within Timeout ms, else STILL_ACTIVE.
  DWORD Wait(DWORD timeout) {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process_, timeout) == WAIT_OBJECT_0)
      GetExitCodeProcess(process_, &code);
    return code;
  }

private:
  bool started_ = false;
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
};

// KestrinAttachTarget.exe, driven line by line.
class Target {
public:
  explicit Target(const SECURITY_ATTRIBUTES *security = nullptr)
      : child_("\"" + ExeFolder() + "KestrinAttachTarget.exe\"", "", "", true, security) {
    if (child_.Started())
      ready_ = child_.ReadLine() == "ok " + std::to_string(child_.Id());
  }
  ~Target() { child_.Write("exit\n"); }
  bool Ready() const { return ready_; }
  DWORD Id() const { return child_.Id(); }
  HANDLE Process() const { return child_.Process(); }
  // Sends Command and returns the answer after "ok " ("" for "ok" alone);
  // fails the test on "error".
  std::string Do(const std::string &command) {
    child_.Write(command + "\n");
    const std::string answer = child_.ReadLine();
    EXPECT_EQ(answer.substr(0, 2), "ok") << command;
    return answer.size() > 3 ? answer.substr(3) : "";
  }

private:
  Child child_;
  bool ready_ = false;
};

struct ToolResult {
  DWORD code = STILL_ACTIVE;
  std::string out; // UTF-8
  std::string err;
  DWORD milliseconds = 0;
};

// Deletes File, waiting up to 5 s for it to be let go: Wine closes the handles
// of an ended process a moment after its handle is signalled.
void DeleteSoon(const std::string &file) {
  for (int i = 0; i < 50 && !DeleteFileA(file.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION;
       ++i)
    Sleep(100);
}

// A run of KestrinAttach.exe with Arguments, waited for up to Timeout ms.
class ToolRun {
public:
  ToolRun(const Scratch &scratch, const std::string &arguments)
      : out_(scratch / ("out-" + std::to_string(++runs_) + ".txt")),
        err_(scratch / ("err-" + std::to_string(runs_) + ".txt")), start_(GetTickCount()),
        child_("\"" + ExeFolder() + "KestrinAttach.exe\" " + arguments, out_, err_, false) {}
  ~ToolRun() {
    DeleteSoon(out_);
    DeleteSoon(err_);
  }
  ToolResult Finish(DWORD timeout = 120000) {
    ToolResult result;
    result.code = child_.Wait(timeout);
    result.milliseconds = GetTickCount() - start_;
    result.out = ReadFileBytes(out_);
    result.err = ReadFileBytes(err_);
    return result;
  }

private:
  static inline int runs_ = 0;
  std::string out_, err_;
  DWORD start_;
  Child child_;
};

ToolResult Attach(const Scratch &scratch, const std::string &arguments) {
  return ToolRun(scratch, arguments).Finish();
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// What the system shows of a process from outside.
struct ProcessState {
  std::size_t threads = 0;
  std::set<std::string> modules; // lower-case names
};

ProcessState StateOf(DWORD id) {
  ProcessState state;
  TKernelHandle threads(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 thread = {};
  thread.dwSize = sizeof(thread);
  for (BOOL more = Thread32First(threads.Get(), &thread); more;
       more = Thread32Next(threads.Get(), &thread))
    if (thread.th32OwnerProcessID == id)
      ++state.threads;
  TKernelHandle modules(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, id));
  MODULEENTRY32 module = {};
  module.dwSize = sizeof(module);
  for (BOOL more = Module32First(modules.Get(), &module); more;
       more = Module32Next(modules.Get(), &module)) {
    std::string name = module.szModule;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    state.modules.insert(name);
  }
  return state;
}

bool HasAttachModules(const ProcessState &state) {
  return state.modules.count("kestrinagent.dll") != 0 || state.modules.count("kestrin.dll") != 0;
}

// Polls until the agent is in process Id (Present) or has left it (it
// unloads itself once a stuck heap lets it go on); false when that has not
// happened after Timeout ms.
bool AgentIsThere(DWORD id, bool present, DWORD timeout) {
  for (DWORD start = GetTickCount(); GetTickCount() - start < timeout; Sleep(100))
    if (HasAttachModules(StateOf(id)) == present)
      return true;
  return false;
}

bool AgentLeaves(DWORD id, DWORD timeout) { return AgentIsThere(id, false, timeout); }

// The temporary logs agents wrote in their targets (the same temporary folder
// as the test's, as both run as the same user). One can stay from an earlier
// run whose target ended while its agent compared, after the tool gave up.
std::size_t AgentTemporaryFiles() {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  std::size_t count = 0;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((std::string(temp) + "KestrinAttach-*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return 0;
  do
    ++count;
  while (FindNextFileA(search, &found));
  FindClose(search);
  return count;
}

// The report of a comparison: leak lines by address (the rest of the line
// after the address and tab), left-over addresses, and the summary line.
struct Report {
  std::map<std::string, std::string> leaks;
  std::set<std::string> leftovers;
  bool same = false;
  std::string summary;
};

Report ParseReport(const std::string &out) {
  Report report;
  std::istringstream lines(out);
  std::string line;
  enum { None, Leaks, Leftovers } part = None;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line == u8"未释放的内存：")
      part = Leaks;
    else if (line == u8"之前分配的内存：")
      part = Leftovers;
    else if (line == u8"内存使用正常！")
      report.same = true;
    else if (line.rfind("Summary:", 0) == 0)
      report.summary = line;
    else if (line.empty())
      part = None;
    else if (part == Leaks && line.size() > 9 && line[8] == '\t')
      report.leaks[line.substr(0, 8)] = line.substr(9);
    else if (part == Leftovers)
      report.leftovers.insert(line);
  }
  return report;
}

std::string Hex8(const std::string &address) {
  std::string upper = std::string(8 - std::min<std::size_t>(8, address.size()), '0') + address;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return upper;
}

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

// The agent pairs the logs before the library compares what is left;
// --whole has the library read the whole logs. The two print the same.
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
  EXPECT_EQ(ParseReport(whole.out).leftovers, ParseReport(paired.out).leftovers)
      << whole.out << paired.out;
}

TEST_F(AttachTest, FiftyRunsLeaveTheTargetAsTheyFoundIt) {
  const std::string log = scratch_ / "round.log";
  // One round first: the library's first load in a process initialises
  // system parts for good (the common controls, the C run-time's locale).
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(log)).code, 0u);
  ASSERT_LE(Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(log)).code, 1u);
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
  // Neither the tool nor the library it loads leaves handles or heap blocks:
  // the blocks the last comparison finds since the snapshot before the fifty
  // rounds are as many as those gone (a library load moves a few small ones
  // of the system's).
  EXPECT_EQ(std::stol(target_.Do("handles")), std::stol(handlesBefore));
  const ToolResult last = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(first));
  const Report report = ParseReport(last.out);
  EXPECT_EQ(report.leaks.size(), report.leftovers.size()) << last.out;

  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.modules, before.modules);
  EXPECT_EQ(AgentTemporaryFiles(), temporaryBefore);
  std::vector<std::string> files = scratch_.Files();
  EXPECT_EQ(files, (std::vector<std::string>{"first.log", "round.log"}));
  target_.Do("ping");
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
  const ToolResult result = Attach(scratch_, "--quiet compare " + Pid() + " " + Quoted(baseline));
  EXPECT_EQ(result.code, 2u);
  EXPECT_EQ(result.err.rfind("KestrinAttach: in process " + Pid() + ": ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(baseline), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(HasAttachModules(StateOf(target_.Id())));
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

TEST_F(AttachTest, ATargetThatEndsDuringTheWalkIsReported) {
  target_.Do("lock 30000");
  ToolRun run(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(scratch_ / "ended.log"));
  // The agent is in the target, walking its heaps up to the locked one.
  ASSERT_TRUE(AgentIsThere(target_.Id(), true, 20000));
  TerminateProcess(target_.Process(), 3);
  const ToolResult result = run.Finish(20000);
  EXPECT_EQ(result.code, 2u);
  EXPECT_EQ(result.err,
            "KestrinAttach: process " + Pid() + " ended before KestrinAttach was done\n");
  for (const std::string &name : scratch_.Files())
    EXPECT_NE(name.rfind("ended.log", 0), 0u) << name << " stayed";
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
  target_.Do("many 160000");
  const std::string log = scratch_ / "long.log";
  ASSERT_EQ(Attach(scratch_, "--quiet snapshot " + Pid() + " " + Quoted(log)).code, 0u);
  target_.Do("drop 100");
  target_.Do("many 100 24");
  const ToolResult result =
      Attach(scratch_, "--timeout 2 --whole compare " + Pid() + " " + Quoted(log));
  EXPECT_EQ(result.code, 1u) << result.err;
  ASSERT_GT(result.milliseconds, 4000u) << "the comparison was too short to show it";
  EXPECT_NE(result.err.find("KestrinAttach: comparing "), std::string::npos) << result.err;
  EXPECT_EQ(ParseReport(result.out).leaks.size(), ParseReport(result.out).leftovers.size());
}

// --- a program no one here wrote -----------------------------------------------

TEST(AttachNotepadTest, SnapshotTypeCompareAndNotepadStillAnswers) {
  if (GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0)
    GTEST_SKIP() << "no X display";
  char system[MAX_PATH + 1] = {};
  GetSystemDirectoryA(system, MAX_PATH);
  Scratch scratch;
  Child notepad(Quoted(std::string(system) + "\\notepad.exe"), scratch / "notepad.txt", "", false);
  ASSERT_TRUE(notepad.Started());
  ASSERT_EQ(WaitForInputIdle(notepad.Process(), 20000), 0u);
  HWND edit = nullptr;
  for (int i = 0; i < 100 && edit == nullptr; ++i, Sleep(100)) {
    HWND window = FindWindowA("Notepad", nullptr);
    edit = window == nullptr ? nullptr : FindWindowExA(window, nullptr, "Edit", nullptr);
  }
  ASSERT_NE(edit, nullptr);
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

  DWORD_PTR length = 0;
  ASSERT_NE(SendMessageTimeoutA(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length), 0);
  EXPECT_EQ(length, typed.size());
  EXPECT_FALSE(HasAttachModules(StateOf(notepad.Id())));
  TerminateProcess(notepad.Process(), 0);
}

} // namespace
