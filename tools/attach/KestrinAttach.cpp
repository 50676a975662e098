// KestrinAttach: leak checks of a running 32-bit process that was not written
// to call Kestrin. It loads its agent (KestrinAgent.dll, beside it) into the
// process, which walks the process's heaps there and, for a comparison, calls
// Kestrin.dll there too, so that every block is described in its own memory.
//   KestrinAttach [--quiet] [--timeout SECONDS] snapshot PID LOG
//   KestrinAttach [--quiet] [--timeout SECONDS] [--whole] compare PID BASELINE
// snapshot writes the allocation log of every heap of the process; compare
// takes the later log now and prints the report as KestrinCompare does. Exit
// code 0 (compare: no difference), 1 (compare: the logs differ), 2 on an
// error, with the reason on stderr. Nothing of the run stays in the process.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/attach/AttachProtocol.h"
#include "tools/attach/RemoteAgent.h"
#include "tools/attach/ToolChannel.h"
#include "tools/kit/ConsoleOutput.h"
#include "tools/kit/ReportPrinter.h"

using namespace kestrin_attach;

namespace {

// s without a word from the agent, which reports at least once a second while
// it walks, writes and compares: a target that keeps it waiting longer is stuck.
constexpr DWORD kDefaultTimeout = 120;

const char kUsage[] =
    "usage: KestrinAttach [--quiet] [--timeout SECONDS] snapshot PID LOG\n"
    "       KestrinAttach [--quiet] [--timeout SECONDS] [--whole] compare PID BASELINE\n"
    "\n"
    "snapshot  writes the allocation log of every heap of the running 32-bit\n"
    "          process PID to LOG (one line per busy block; the last line names\n"
    "          the process).\n"
    "compare   takes the process's log again now, compares it with BASELINE (a\n"
    "          snapshot of the same process) inside the process and prints the\n"
    "          report: blocks allocated since the snapshot, described in the\n"
    "          process's memory, then the baseline's blocks that are gone.\n"
    "          The logs are paired in memory first and the library compares\n"
    "          only what differs (the same report as on the whole logs).\n"
    "\n"
    "--quiet    no progress on stderr (otherwise a line every second)\n"
    "--timeout  give up when the process has not answered for SECONDS (default\n"
    "           120); the agent then leaves the process as soon as it can\n"
    "--whole    compare: the library reads the whole logs, not only what\n"
    "           pairing them in memory leaves\n"
    "\n"
    "Exit code: 0 done (compare: no difference), 1 compare found differences,\n"
    "2 error. KestrinAgent.dll and Kestrin.dll must lie beside KestrinAttach.exe.\n";

struct TOptions {
  bool quiet = false;
  bool whole = false;
  DWORD timeout = kDefaultTimeout;
  TAttachCommand command = TAttachCommand::Snapshot;
  DWORD processId = 0;
  std::string file;
};

// A whole decimal number in 1..Highest, or false.
bool ParseNumber(const char *text, unsigned long highest, DWORD &value) {
  if (*text == '\0' || std::strlen(text) > 10)
    return false;
  unsigned long long number = 0;
  for (const char *at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9')
      return false;
    number = number * 10 + static_cast<unsigned>(*at - '0');
  }
  if (number == 0 || number > highest)
    return false;
  value = static_cast<DWORD>(number);
  return true;
}

// False (with the reason in Error) when the arguments do not make a run.
bool ParseOptions(int argc, char **argv, TOptions &options, std::string &error) {
  int at = 1;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
    if (std::strcmp(argv[at], "--quiet") == 0) {
      options.quiet = true;
    } else if (std::strcmp(argv[at], "--whole") == 0) {
      options.whole = true;
    } else if (std::strcmp(argv[at], "--timeout") == 0 && at + 1 < argc) {
      if (!ParseNumber(argv[++at], 86400, options.timeout)) {
        error = std::string("not a number of seconds (1 to 86400): ") + argv[at];
        return false;
      }
    } else {
      error = std::string("unknown option ") + argv[at];
      return false;
    }
  }
  if (argc - at != 3) {
    error = "expected a command, a process id and a file";
    return false;
  }
  if (std::strcmp(argv[at], "snapshot") == 0)
    options.command = TAttachCommand::Snapshot;
  else if (std::strcmp(argv[at], "compare") == 0)
    options.command = TAttachCommand::Compare;
  else {
    error = std::string("unknown command ") + argv[at];
    return false;
  }
  if (!ParseNumber(argv[at + 1], 0xFFFFFFFFul, options.processId)) {
    error = std::string("not a process id: ") + argv[at + 1];
    return false;
  }
  options.file = argv[at + 2];
  return true;
}

std::string ToolFolder() {
  char name[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, name, MAX_PATH);
  std::string folder(name, length);
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder;
}

// The full name, as the target must see it: its current folder is not ours.
std::string FullName(const std::string &file) {
  char full[kMaxAttachPath] = {};
  const DWORD length = GetFullPathNameA(file.c_str(), sizeof(full), full, nullptr);
  if (length == 0)
    RaiseAttachError("not a file name: " + file, GetLastError());
  if (length >= sizeof(full))
    RaiseAttachError("the file name is too long: " + file);
  return std::string(full, length);
}

// The baseline must be a complete snapshot of this very process: its last
// line names the process by id and start time.
void CheckBaseline(const std::string &file, const TTargetProcess &target) {
  kestrin::TKernelHandle handle(CreateFileA(file.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.Empty())
    RaiseAttachError("cannot read the baseline " + file, GetLastError());
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(handle.Get(), &size))
    RaiseAttachError("cannot read the baseline " + file, GetLastError());
  const LONGLONG tail = size.QuadPart < 128 ? size.QuadPart : 128;
  LARGE_INTEGER from = {};
  from.QuadPart = size.QuadPart - tail;
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  DWORD read = 0;
  if (!SetFilePointerEx(handle.Get(), from, nullptr, FILE_BEGIN) ||
      (tail > 0 && !ReadFile(handle.Get(), &bytes[0], static_cast<DWORD>(tail), &read, nullptr)))
    RaiseAttachError("cannot read the baseline " + file, GetLastError());
  bytes.resize(read);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r'))
    bytes.pop_back();
  const std::size_t start = bytes.find_last_of("\r\n");
  TLogOwner owner = {};
  if (!ParseLogOwner(bytes.substr(start == std::string::npos ? 0 : start + 1), &owner))
    RaiseAttachError("the baseline " + file +
                     " is not a complete log written by KestrinAttach snapshot");
  if (owner.ProcessId != target.Id())
    RaiseAttachError("the baseline " + file + " is a snapshot of process " +
                     std::to_string(owner.ProcessId) + ", not of process " +
                     std::to_string(target.Id()));
  if (owner.StartTime != target.StartTime())
    RaiseAttachError("the baseline " + file + " is a snapshot of an earlier process with id " +
                     std::to_string(owner.ProcessId));
}

template <class T> T PayloadAs(const std::string &payload, const char *what) {
  T value = {};
  if (payload.size() != sizeof(value))
    RaiseAttachError(std::string("the agent sent a malformed ") + what);
  std::memcpy(&value, payload.data(), sizeof(value));
  return value;
}

// What the agent sent over the whole run.
struct TOutcome {
  TAttachDone done = {};
  std::vector<std::string> report;
};

// The files the agent said it creates. Should the process end before the
// agent could remove them, the tool does.
class TAgentFiles {
public:
  explicit TAgentFiles(const TTargetProcess &target) : target_(target) {}
  ~TAgentFiles() {
    if (target_.Ended())
      for (const std::string &name : names_)
        DeleteFileA(name.c_str());
  }
  TAgentFiles(const TAgentFiles &) = delete;
  TAgentFiles &operator=(const TAgentFiles &) = delete;
  void Add(const std::string &name) { names_.push_back(name); }

private:
  const TTargetProcess &target_;
  std::vector<std::string> names_;
};

class TProgressLine {
public:
  TProgressLine(bool quiet, DWORD processId) : quiet_(quiet), processId_(processId) {}
  void Update(const TAttachProgress &progress) { last_ = progress; }
  void AddLines(std::size_t count) { lines_ = count; }
  void Print(ULONGLONG elapsed) const {
    if (quiet_)
      return;
    switch (static_cast<TAttachPhase>(last_.Phase)) {
    case TAttachPhase::Walking:
      std::fprintf(stderr, "KestrinAttach: %lu blocks walked\n",
                   static_cast<unsigned long>(last_.Blocks));
      break;
    case TAttachPhase::Writing:
      std::fprintf(stderr, "KestrinAttach: %lu blocks written\n",
                   static_cast<unsigned long>(last_.Blocks));
      break;
    case TAttachPhase::Comparing:
      std::fprintf(stderr, "KestrinAttach: comparing %lu blocks, %lu report lines\n",
                   static_cast<unsigned long>(last_.Blocks), static_cast<unsigned long>(lines_));
      break;
    default:
      std::fprintf(stderr, "KestrinAttach: waiting for process %lu, %lu s\n",
                   static_cast<unsigned long>(processId_),
                   static_cast<unsigned long>(elapsed / 1000));
    }
    std::fflush(stderr);
  }

private:
  bool quiet_;
  DWORD processId_;
  TAttachProgress last_ = {};
  std::size_t lines_ = 0;
};

// Reads the agent's messages until its Done or Error; gives up when none has
// come for the timeout.
TOutcome Collect(TToolChannel &channel, const TTargetProcess &target, const TOptions &options,
                 TAgentFiles &files) {
  TOutcome outcome;
  TProgressLine progress(options.quiet, target.Id());
  const ULONGLONG start = GetTickCount64();
  ULONGLONG deadline = start + 1000ull * options.timeout;
  ULONGLONG nextPrint = start + 1000;
  TAttachKind kind = TAttachKind::Progress;
  std::string payload;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline)
      RaiseAttachError("no answer from process " + std::to_string(target.Id()) + " within " +
                       std::to_string(options.timeout) +
                       " s (a thread of it may hold a heap locked); the agent leaves the "
                       "process as soon as it can go on");
    if (now >= nextPrint) {
      progress.Print(now - start);
      nextPrint = now + 1000;
    }
    const ULONGLONG until = nextPrint < deadline ? nextPrint : deadline;
    switch (channel.Next(static_cast<DWORD>(until - now), kind, payload)) {
    case TToolChannel::TNext::Waiting:
      continue;
    case TToolChannel::TNext::Closed:
      if (target.Ended())
        RaiseAttachError("process " + std::to_string(target.Id()) +
                         " ended before KestrinAttach was done");
      RaiseAttachError("the agent in process " + std::to_string(target.Id()) +
                       " ended without an answer");
    case TToolChannel::TNext::Message:
      deadline = GetTickCount64() + 1000ull * options.timeout;
      break;
    }
    switch (kind) {
    case TAttachKind::Progress:
      progress.Update(PayloadAs<TAttachProgress>(payload, "progress message"));
      break;
    case TAttachKind::Lines:
      ApplyLineOps(payload, outcome.report);
      progress.AddLines(outcome.report.size());
      break;
    case TAttachKind::Creating:
      if (payload.size() >= kMaxAttachPath + 64)
        RaiseAttachError("the agent sent a file name too long");
      files.Add(payload);
      break;
    case TAttachKind::Error:
      RaiseAttachError("in process " + std::to_string(target.Id()) + ": " + payload);
    case TAttachKind::Done:
      outcome.done = PayloadAs<TAttachDone>(payload, "final message");
      return outcome;
    default:
      RaiseAttachError("the agent sent a message of unknown kind " +
                       std::to_string(static_cast<unsigned long>(kind)));
    }
  }
}

int Run(const TOptions &options) {
  TTargetProcess target(options.processId);
  const std::string file = FullName(options.file);
  if (options.command == TAttachCommand::Compare)
    CheckBaseline(file, target);
  const std::string folder = ToolFolder();
  if (options.command == TAttachCommand::Compare &&
      GetFileAttributesA((folder + "Kestrin.dll").c_str()) == INVALID_FILE_ATTRIBUTES)
    RaiseAttachError("cannot find " + folder + "Kestrin.dll", GetLastError());

  TAttachRequest request = {};
  request.Magic = kAttachMagic;
  request.Version = kAttachVersion;
  request.Command = static_cast<std::uint32_t>(
      options.command == TAttachCommand::Compare && options.whole ? TAttachCommand::CompareWhole
                                                                  : options.command);
  request.ToolProcessId = GetCurrentProcessId();
  std::memcpy(request.LogName, file.c_str(), file.size() + 1); // FullName kept it short

  TAgentFiles files(target);
  TToolChannel channel;
  TRemoteAgent agent(target, folder + "KestrinAgent.dll", 1000 * options.timeout);
  agent.StartRun(channel.TakeClient(), request);
  const TOutcome outcome = Collect(channel, target, options, files);
  // The run's thread ends by unloading the agent; wait for that, briefly.
  const HANDLE waits[2] = {agent.RunThread(), target.Handle()};
  WaitForMultipleObjects(2, waits, FALSE, kStepTimeout);

  kestrin_host::BlockWriter out(GetStdHandle(STD_OUTPUT_HANDLE));
  if (options.command == TAttachCommand::Snapshot) {
    out.Line("KestrinAttach: " + std::to_string(outcome.done.Blocks) + " blocks in " +
             std::to_string(outcome.done.Heaps) + " heaps of process " +
             std::to_string(target.Id()) + " written to " + file);
    return 0;
  }
  // The descriptions are real: they were made in the process's own memory.
  kestrin_host::PrintReport(out, outcome.report, true);
  kestrin_host::PrintSummary(out, kestrin_host::Summarize(outcome.report), true);
  return outcome.done.Same != 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  TOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "KestrinAttach: %s\n\n%s", error.c_str(), kUsage);
    return 2;
  }
  try {
    return Run(options);
  } catch (const std::exception &failure) {
    kestrin_host::BlockWriter err(GetStdHandle(STD_ERROR_HANDLE));
    err.Line(std::string("KestrinAttach: ") + failure.what());
    return 2;
  }
}
