// AttachSupport: what the attach tests share: the test's scratch folder,
// child processes with their standard streams, the target programs driven
// line by line, runs of the tool, what the system shows of a process from
// outside, and the report of a comparison read back.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/Handles.h"
#include "tools/attach/protocol/AttachProtocol.h"

namespace kestrin_attach_test {

using kestrin::TKernelHandle;

inline std::string ExeFolder() {
  char name[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, name, MAX_PATH);
  std::string folder(name, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

inline std::string ReadFileBytes(const std::string &name) {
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

// Removes Folder's files, then Folder itself.
inline void RemoveFolder(const std::string &folder) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do
      DeleteFileA((folder + found.cFileName).c_str());
    while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(folder.c_str());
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
  ~Scratch() { RemoveFolder(folder_); }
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
  // Its current folder is Current, or ours when Current is empty.
  Child(const std::string &commandLine, const std::string &output, const std::string &error,
        bool withPipes, const SECURITY_ATTRIBUTES *processSecurity = nullptr,
        const std::string &current = std::string()) {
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
                       nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       current.empty() ? nullptr : current.c_str(), &startup, &info) != FALSE;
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
  // The next line of its output; what came so far once it has ended, or
  // after half a minute without its line.
  std::string ReadLine() {
    std::string line;
    for (const DWORD start = GetTickCount(); GetTickCount() - start < 30000;) {
      DWORD available = 0;
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr))
        break;
      if (available == 0) {
        if (WaitForSingleObject(process_, 10) == WAIT_OBJECT_0 &&
            (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr) || available == 0))
          break;
        continue;
      }
      char c = 0;
      DWORD read = 0;
      if (!ReadFile(output_, &c, 1, &read, nullptr) || read != 1 || c == '\n')
        break;
      line += c;
    }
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

inline std::string TargetProgram() { return ExeFolder() + "KestrinAttachTarget.exe"; }

// A target program (KestrinAttachTarget.exe unless Program names another
// one that answers the same way), driven line by line.
class Target {
public:
  explicit Target(const SECURITY_ATTRIBUTES *security = nullptr,
                  const std::string &program = TargetProgram())
      : child_("\"" + program + "\"", "", "", true, security) {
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
  // Sends Command without waiting for an answer (exit has none).
  void Tell(const std::string &command) { child_.Write(command + "\n"); }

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
inline void DeleteSoon(const std::string &file) {
  for (int i = 0; i < 50 && !DeleteFileA(file.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION;
       ++i)
    Sleep(100);
}

// A run of KestrinAttach.exe with Arguments, waited for up to Timeout ms,
// in the current folder Current (ours when empty).
class ToolRun {
public:
  ToolRun(const Scratch &scratch, const std::string &arguments,
          const std::string &current = std::string())
      : out_(scratch / ("out-" + std::to_string(++runs_) + ".txt")),
        err_(scratch / ("err-" + std::to_string(runs_) + ".txt")), start_(GetTickCount()),
        child_("\"" + ExeFolder() + "KestrinAttach.exe\" " + arguments, out_, err_, false, nullptr,
               current) {}
  ~ToolRun() {
    DeleteSoon(out_);
    DeleteSoon(err_);
  }
  HANDLE Process() const { return child_.Process(); }
  const std::string &ErrorFile() const { return err_; }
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

inline ToolResult Attach(const Scratch &scratch, const std::string &arguments) {
  return ToolRun(scratch, arguments).Finish();
}

inline std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// What the system shows of a process from outside.
struct ProcessState {
  std::size_t threads = 0;
  std::set<std::string> modules; // lower-case names
};

// The thread ids of process Id.
inline std::set<DWORD> ThreadsOf(DWORD id) {
  std::set<DWORD> ids;
  TKernelHandle threads(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 thread = {};
  thread.dwSize = sizeof(thread);
  for (BOOL more = Thread32First(threads.Get(), &thread); more;
       more = Thread32Next(threads.Get(), &thread))
    if (thread.th32OwnerProcessID == id)
      ids.insert(thread.th32ThreadID);
  return ids;
}

inline ProcessState StateOf(DWORD id) {
  ProcessState state;
  state.threads = ThreadsOf(id).size();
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

inline bool HasAttachModules(const ProcessState &state) {
  return state.modules.count("kestrinagent.dll") != 0 || state.modules.count("kestrin.dll") != 0;
}

// Polls until the agent is in process Id (Present) or has left it (it
// unloads itself once a stuck heap lets it go on); false when that has not
// happened after Timeout ms.
inline bool AgentIsThere(DWORD id, bool present, DWORD timeout) {
  for (DWORD start = GetTickCount(); GetTickCount() - start < timeout; Sleep(100))
    if (HasAttachModules(StateOf(id)) == present)
      return true;
  return false;
}

inline bool AgentLeaves(DWORD id, DWORD timeout) { return AgentIsThere(id, false, timeout); }

// The temporary logs agents wrote in their targets (the run's temporary
// folder, which the targets inherit). One can stay from an earlier test whose
// target ended while its agent compared, after the tool gave up.
inline std::size_t AgentTemporaryFiles() {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  std::size_t count = 0;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(
      (std::string(temp) + kestrin_attach::kCompareLogPrefix + "*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return 0;
  do
    ++count;
  while (FindNextFileA(search, &found));
  FindClose(search);
  return count;
}

// The names of the library's index files in the temporary folder (eight
// digits, digits and '_', .TMP).
inline std::set<std::string> IndexFiles() {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((std::string(temp) + "*.TMP").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return names;
  do
    if (std::strlen(found.cFileName) > 12 &&
        std::all_of(found.cFileName, found.cFileName + 8, [](char c) { return c >= '0' && c <= '9'; }))
      names.insert(found.cFileName);
  while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// A name of the test's own for a file, so that a Ctrl+C finds the one tool
// whose command line holds it.
inline std::string InterruptMarker() {
  return "interrupt-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount());
}

// The report of a comparison: leak lines by address (the rest of the line
// after the address and tab), left-over addresses, and the summary line.
struct Report {
  std::map<std::string, std::string> leaks;
  std::map<std::string, std::string> notes; // address -> what the agent found the block to hold
  std::set<std::string> leftovers;
  bool same = false;
  std::string summary;
};

// How KestrinAttach shows a note under its leak line.
constexpr char kNoteIndent[] = u8"        → ";

inline Report ParseReport(const std::string &out) {
  Report report;
  std::string lastLeak;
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
      report.leaks[lastLeak = line.substr(0, 8)] = line.substr(9);
    else if (part == Leaks && line.rfind(kNoteIndent, 0) == 0 && !lastLeak.empty())
      report.notes[lastLeak] = line.substr(std::strlen(kNoteIndent));
    else if (part == Leftovers)
      report.leftovers.insert(line);
  }
  return report;
}

inline std::string Hex8(const std::string &address) {
  std::string upper = std::string(8 - std::min<std::size_t>(8, address.size()), '0') + address;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return upper;
}

// Takes one snapshot of the idle process Id, then compares ten times
// against it: each comparison must be all clear.
inline void ExpectTenComparesAllClear(const Scratch &scratch, DWORD id) {
  const std::string pid = std::to_string(id);
  const std::string baseline = scratch / ("idle-" + pid + ".log");
  const ToolResult snapshot = Attach(scratch, "--quiet snapshot " + pid + " " + Quoted(baseline));
  ASSERT_EQ(snapshot.code, 0u) << snapshot.err;
  for (int run = 0; run < 10; ++run) {
    const ToolResult compare = Attach(scratch, "--quiet compare " + pid + " " + Quoted(baseline));
    ASSERT_EQ(compare.code, 0u) << "compare " << run << ": " << compare.out << compare.err;
    ASSERT_TRUE(ParseReport(compare.out).same) << "compare " << run << ": " << compare.out;
  }
}

// The line of a `list` output that shows process Id, or "".
inline std::string ListLine(const std::string &listing, DWORD id) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first;
    if (fields >> first && first == std::to_string(id))
      return line;
  }
  return "";
}

} // namespace kestrin_attach_test
