// KestrinAttach: leak checks of a running 32-bit process that was not written
// to call Kestrin. It loads its agent (KestrinAgent.dll, beside it) into the
// process, which walks the process's heaps there and, for a comparison, calls
// Kestrin.dll there too, so that every block is described in its own memory.
//   KestrinAttach list
//   KestrinAttach [--quiet] [--timeout SECONDS] [--stacks [--stacks-for SECONDS]]
//                 snapshot PROCESS LOG
//   KestrinAttach [--quiet] [--timeout SECONDS] [--summary] [--top N] [--whole]
//                 [--stacks] [--keep] compare PROCESS BASELINE
//   KestrinAttach [--quiet] [--timeout SECONDS] stop PROCESS
// list shows the 32-bit processes; PROCESS is an id from it (decimal, or hex
// after 0x) or a name only one process has. snapshot writes the allocation
// log of every heap of the process; compare takes the later log now and
// prints the report as KestrinCompare does, its summary grouping the leaks;
// the agent pairs the two logs in memory first (--whole: the library reads
// them whole; the same report). A snapshot with stacks leaves the agent's
// allocation tracer in the process: the next comparison names each leak's
// allocation stack there and groups the leaks by site, then removes the
// tracer (unless --keep); stop removes it without a comparison.
// Exit code 0 (compare: no difference), 1 (compare: the logs differ), 2 on
// an error or an interrupt, with the reason on stderr. Nothing of the run stays in the
// process.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrin_hexkey.h"
#include "tools/attach/protocol/AttachProtocol.h"
#include "tools/attach/tool/AgentFiles.h"
#include "tools/attach/tool/LeakNotes.h"
#include "tools/attach/tool/LeakStacks.h"
#include "tools/attach/tool/ProcessList.h"
#include "tools/attach/tool/RemoteAgent.h"
#include "tools/attach/tool/ToolChannel.h"
#include "tools/console/ConsoleInterrupt.h"
#include "tools/console/ConsoleOutput.h"
#include "tools/console/LeakGroups.h"
#include "tools/console/ReportPrinter.h"

using namespace kestrin_attach;

namespace {

// s without a word from the agent, which reports at least once a second while
// it walks, writes and compares: a target that keeps it waiting longer is stuck.
constexpr DWORD kDefaultTimeout = 120;

const char kUsage[] =
    "usage: KestrinAttach list\n"
    "       KestrinAttach [--quiet] [--timeout SECONDS] [--stacks [--stacks-for SECONDS]]\n"
    "                     snapshot PROCESS LOG\n"
    "       KestrinAttach [--quiet] [--timeout SECONDS] [--summary] [--top N] [--whole]\n"
    "                     [--stacks] [--keep] compare PROCESS BASELINE\n"
    "       KestrinAttach [--quiet] [--timeout SECONDS] stop PROCESS\n"
    "\n"
    "list      shows the running 32-bit processes: id, name, main window title.\n"
    "PROCESS   a process id as list shows it (decimal; hex only after 0x, as\n"
    "          0x1A4), or the name of a process when no other has it.\n"
    "snapshot  writes the allocation log of every heap of the running 32-bit\n"
    "          process to LOG (one line per busy block; the last line names\n"
    "          the process).\n"
    "compare   takes the process's log again now, compares it with BASELINE (a\n"
    "          snapshot of the same process) inside the process and prints the\n"
    "          report: blocks allocated since the snapshot, described in the\n"
    "          process's memory, then the baseline's blocks that are gone, then a\n"
    "          summary: the leaks grouped by kind and class or by kind and size,\n"
    "          each group in one heap, with count and total bytes, largest first.\n"
    "          The logs are paired in memory first and the library compares\n"
    "          only what differs (the same report as on the whole logs).\n"
    "          After a snapshot with --stacks each leak is given the call stack\n"
    "          that allocated it, named in the process (function, file:line,\n"
    "          module+offset), and the summary groups the leaks by that site.\n"
    "stop      removes the tracer of a snapshot with --stacks without comparing.\n"
    "\n"
    "--quiet    no progress on stderr (otherwise a line every second)\n"
    "--timeout  give up when the process has not answered for SECONDS (default\n"
    "           120); the agent then leaves the process as soon as it can\n"
    "--summary  compare: print the summary only, without the report's lines\n"
    "--top N    compare: show the N largest groups (default 20; 0: all)\n"
    "--whole    compare: the library reads the whole logs, not only what\n"
    "           pairing them in memory leaves\n"
    "--stacks   snapshot: keep a tracer in the process that records the call\n"
    "           stack (16 frames) of every allocation from now on, until the\n"
    "           next compare or stop; compare: print each leak's stack too\n"
    "--stacks-for  snapshot: the tracer removes itself when no KestrinAttach\n"
    "           has come for SECONDS (default 3600)\n"
    "--keep     compare: the tracer stays, for another compare against the\n"
    "           same snapshot\n"
    "\n"
    "Exit code: 0 done (compare: no difference), 1 compare found differences,\n"
    "2 error or interrupt (Ctrl+C). KestrinAgent.dll and Kestrin.dll must lie beside\n"
    "KestrinAttach.exe.\n";

struct TOptions {
  bool quiet = false;
  bool summaryOnly = false;
  bool whole = false;
  bool stacks = false;
  bool keep = false;
  DWORD stacksFor = kDefaultStacksFor;
  bool stacksForGiven = false;
  std::size_t top = kestrin_console::kDefaultTopGroups;
  bool list = false;
  DWORD timeout = kDefaultTimeout;
  TAttachCommand command = TAttachCommand::Snapshot;
  std::string process; // an id or a name (ProcessList.h)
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
    } else if (std::strcmp(argv[at], "--summary") == 0) {
      options.summaryOnly = true;
    } else if (std::strcmp(argv[at], "--whole") == 0) {
      options.whole = true;
    } else if (std::strcmp(argv[at], "--stacks") == 0) {
      options.stacks = true;
    } else if (std::strcmp(argv[at], "--keep") == 0) {
      options.keep = true;
    } else if (std::strcmp(argv[at], "--stacks-for") == 0 && at + 1 < argc) {
      if (!ParseNumber(argv[++at], kMostStacksFor, options.stacksFor)) {
        error = std::string("not a number of seconds (1 to ") + std::to_string(kMostStacksFor) +
                "): " + argv[at];
        return false;
      }
      options.stacksForGiven = true;
    } else if (std::strcmp(argv[at], "--top") == 0 && at + 1 < argc) {
      if (!kestrin_console::ParseTopGroups(argv[++at], options.top)) {
        error = std::string("not a number of groups (0 to 1000000; 0: all): ") + argv[at];
        return false;
      }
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
  if (argc - at == 1 && std::strcmp(argv[at], "list") == 0) {
    options.list = true;
    return true;
  }
  if (argc - at == 2 && std::strcmp(argv[at], "stop") == 0) {
    options.command = TAttachCommand::Stop;
    options.process = argv[at + 1];
  } else if (argc - at != 3) {
    error = "expected list, stop and a process, or a command, a process and a file";
    return false;
  } else if (std::strcmp(argv[at], "snapshot") == 0) {
    options.command = TAttachCommand::Snapshot;
  } else if (std::strcmp(argv[at], "compare") == 0) {
    options.command = TAttachCommand::Compare;
  } else {
    error = std::string("unknown command ") + argv[at];
    return false;
  }
  if (argc - at == 3) {
    options.process = argv[at + 1];
    options.file = argv[at + 2];
  }
  const bool snapshot = options.command == TAttachCommand::Snapshot;
  if ((options.stacksForGiven && !(snapshot && options.stacks)) ||
      (options.keep && options.command != TAttachCommand::Compare) ||
      (options.stacks && options.command == TAttachCommand::Stop)) {
    error = options.keep && options.command != TAttachCommand::Compare
                ? "--keep is an option of compare"
                : "--stacks-for is an option of snapshot --stacks; stop takes no --stacks";
    return false;
  }
  return true;
}

// The id Text names: an id as it is, a name through the list of processes.
DWORD ProcessId(const std::string &text) {
  DWORD id = 0;
  switch (ParseProcessId(text, id)) {
  case TProcessArgument::Id:
    return id;
  case TProcessArgument::Name:
    return ProcessNamed(text, ListProcesses());
  default:
    RaiseAttachError("not a process id: " + text + " (an id is decimal, or hex after 0x)");
  }
}

int List() {
  kestrin_console::BlockWriter out(GetStdHandle(STD_OUTPUT_HANDLE));
  for (const std::wstring &line : FormatProcessList(ListProcesses()))
    out.Write(FromWide(line, CP_UTF8) + "\n");
  return out.Flush() == ERROR_SUCCESS ? 0 : 2;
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
  std::unordered_map<std::uint32_t, std::uint32_t> blockHeaps; // address -> heap
  TLeakStacks stacks;
  TLeakNotes notes;
};

// The agent names the heap of leak lines it has sent: never more entries
// than lines, so a target cannot make the tool keep more than its report.
void AddBlockHeaps(const std::string &payload, TOutcome &outcome) {
  if (payload.size() % sizeof(TAttachBlockHeap) != 0 ||
      outcome.blockHeaps.size() + payload.size() / sizeof(TAttachBlockHeap) > outcome.report.size())
    RaiseAttachError("the agent sent a malformed heap list");
  for (std::size_t at = 0; at < payload.size(); at += sizeof(TAttachBlockHeap)) {
    TAttachBlockHeap entry = {};
    std::memcpy(&entry, payload.data() + at, sizeof(entry));
    outcome.blockHeaps[entry.Address] = entry.Heap;
  }
}

// The block address a leak line begins with.
std::uint32_t LeakAddress(const std::string &line) {
  DWORD address = 0;
  if (line.size() < KESTRIN_HEX_KEY_LENGTH || !KestrinParseHexKey(line.data(), &address))
    return 0;
  return address;
}

// "heap 00130000" for the heap of a leak line's block, by the agent's word.
std::string HeapOf(const TOutcome &outcome, const std::string &line) {
  const std::uint32_t address = LeakAddress(line);
  const auto found = outcome.blockHeaps.find(address);
  if (found == outcome.blockHeaps.end())
    return std::string();
  char text[48];
  std::snprintf(text, sizeof(text), "heap %08lX", static_cast<unsigned long>(found->second));
  std::string name = outcome.notes.HeapName(found->second);
  if (name.empty() && found->second == outcome.done.ProcessHeap)
    name = "the process heap";
  return name.empty() ? std::string(text) : text + (" (" + name + ")");
}

// The leaks the agent named as C++ objects, by their dynamic type (and heap),
// in groups as the summary's; nothing when none was named.
void PrintObjectTypes(kestrin_console::BlockWriter &out, const TOutcome &outcome,
                      const kestrin_console::LeakPlace &place, std::size_t top) {
  kestrin_console::LeakGrouper grouper;
  bool named = false;
  for (const std::string &line : outcome.report)
    if (kestrin_console::IsLeakLine(line))
      if (const TLeakNote *note = outcome.notes.NoteOf(LeakAddress(line)))
        if (!note->type.empty()) {
          grouper.Add("Ｃ", note->type, place(line), true, note->size);
          named = true;
        }
  if (!named)
    return;
  out.Line("  the C++ objects by their dynamic type, as named in the process:");
  kestrin_console::PrintGroups(out, grouper.Largest(), top);
}

// The agent's UTF-16 text in the tool's terms: GBK, as the library's texts
// (printed as UTF-8).
std::string AgentText(const std::string &payload) {
  if (payload.size() % sizeof(wchar_t) != 0)
    RaiseAttachError("the agent sent a malformed error text");
  std::wstring text(payload.size() / sizeof(wchar_t), L'\0');
  std::memcpy(&text[0], payload.data(), payload.size());
  return FromWide(text, 936);
}

// The leak lines of a report so far: an address, then a tab (headings,
// blank lines and the baseline's bare addresses are none).
std::size_t LeakLines(const std::vector<std::string> &report) {
  return static_cast<std::size_t>(
      std::count_if(report.begin(), report.end(), kestrin_console::IsLeakLine));
}

class TProgressLine {
public:
  TProgressLine(bool quiet, DWORD processId, const std::vector<std::string> &report)
      : quiet_(quiet), processId_(processId), report_(report) {}
  void Update(const TAttachProgress &progress) { last_ = progress; }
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
    case TAttachPhase::Comparing: {
      const std::size_t leaks = LeakLines(report_);
      std::fprintf(stderr, "KestrinAttach: comparing %lu blocks, %lu leaked block%s so far\n",
                   static_cast<unsigned long>(last_.Blocks), static_cast<unsigned long>(leaks),
                   leaks == 1 ? "" : "s");
      break;
    }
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
  const std::vector<std::string> &report_;
  TAttachProgress last_ = {};
};

// Reads the agent's messages until its Done or Error; gives up when none has
// come for the timeout.
TOutcome Collect(TToolChannel &channel, const TTargetProcess &target, const TOptions &options,
                 TAgentFiles &files) {
  TOutcome outcome;
  TProgressLine progress(options.quiet, target.Id(), outcome.report);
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
      break;
    case TAttachKind::BlockHeaps:
      AddBlockHeaps(payload, outcome);
      break;
    case TAttachKind::BlockNotes:
      outcome.notes.AddNotes(payload, LeakLines(outcome.report));
      break;
    case TAttachKind::HeapNames:
      outcome.notes.AddHeapNames(payload, LeakLines(outcome.report));
      break;
    case TAttachKind::BlockStacks:
      outcome.stacks.AddBlockStacks(payload, LeakLines(outcome.report));
      break;
    case TAttachKind::Stacks:
      outcome.stacks.AddStacks(payload);
      break;
    case TAttachKind::FrameNames:
      outcome.stacks.AddFrameNames(payload);
      break;
    case TAttachKind::Creating:
      files.Announced(); // the name the agent sends is not taken: TAgentFiles
      break;
    case TAttachKind::Error:
      RaiseAttachError("in process " + std::to_string(target.Id()) + ": " + AgentText(payload));
    case TAttachKind::Done:
      outcome.done = PayloadAs<TAttachDone>(payload, "final message");
      return outcome;
    default:
      RaiseAttachError("the agent sent a message of unknown kind " +
                       std::to_string(static_cast<unsigned long>(kind)));
    }
  }
}

// What the tracer's state after a run means for the user, or empty.
std::string TracerNote(const TAttachDone &done, DWORD process) {
  const std::string id = std::to_string(process);
  std::string note;
  if (done.Unrecorded != 0)
    note = "KestrinAttach: the tracer's tables were full: " + std::to_string(done.Unrecorded) +
           " allocations since the snapshot have no stack\n";
  switch (static_cast<TAttachTracer>(done.Tracer)) {
  case TAttachTracer::Removed:
    return note + "KestrinAttach: the tracer of allocations is removed from process " + id;
  case TAttachTracer::Stranded:
    return note + "KestrinAttach: the tracer's hooks are off, but a thread of process " + id +
           " stayed inside one: the agent stays loaded (KestrinAttach stop " + id +
           " tries again)";
  case TAttachTracer::Running:
    return note + "KestrinAttach: the tracer of allocations stays in process " + id +
           " (KestrinAttach stop " + id + " removes it)";
  default:
    return note.empty() ? note : note.substr(0, note.size() - 1);
  }
}

int Run(const TOptions &options) {
  if (options.list)
    return List();
  TTargetProcess target(ProcessId(options.process));
  const TRunLock lock(target);
  const bool stop = options.command == TAttachCommand::Stop;
  const std::string file = stop ? std::string() : FullName(options.file);
  if (options.command == TAttachCommand::Compare)
    CheckBaseline(file, target);
  const std::string folder = ToolFolder();
  // Both commands load the library in the process: a snapshot loads and
  // unloads it before its walk, so that the process is in the state a
  // comparison leaves.
  if (!stop && GetFileAttributesA((folder + "Kestrin.dll").c_str()) == INVALID_FILE_ATTRIBUTES)
    RaiseAttachError("cannot find " + folder + "Kestrin.dll", GetLastError());

  TAttachRequest request = {};
  request.Magic = kAttachMagic;
  request.Version = kAttachVersion;
  request.Command = static_cast<std::uint32_t>(
      options.command == TAttachCommand::Compare && options.whole ? TAttachCommand::CompareWhole
                                                                  : options.command);
  request.ToolProcessId = GetCurrentProcessId();
  if (options.command == TAttachCommand::Snapshot && options.stacks) {
    request.Flags |= kAttachStacks;
    request.StacksFor = options.stacksFor;
  }
  if (options.keep)
    request.Flags |= kAttachKeep;
  if (MultiByteToWideChar(CP_ACP, 0, file.c_str(), -1, request.LogName, kMaxAttachPath) == 0)
    RaiseAttachError("the file name is too long: " + file);

  TAgentFiles agentFiles(target, options.command);
  TToolChannel channel;
  std::optional<TRemoteAgent> agent;
  {
    // Between the agent's load and the start of its run nothing but the
    // tool would unload it: an interrupt waits for that step (ConsoleInterrupt.h).
    const kestrin_console::TInterruptShield shield;
    try {
      agent.emplace(target, folder + "KestrinAgent.dll", 1000 * options.timeout);
      agent->StartRun(channel.TakeClient(), request);
    } catch (...) {
      agent.reset(); // unloads it again
      throw;
    }
  }
  agentFiles.Started(file, GetThreadId(agent->RunThread()));
  const TOutcome outcome = Collect(channel, target, options, agentFiles);
  // The run's thread ends by unloading the agent; wait for that, briefly.
  const HANDLE waits[2] = {agent->RunThread(), target.Handle()};
  WaitForMultipleObjects(2, waits, FALSE, kStepTimeout);

  kestrin_console::BlockWriter out(GetStdHandle(STD_OUTPUT_HANDLE));
  const std::string note = TracerNote(outcome.done, target.Id());
  if (options.command == TAttachCommand::Snapshot) {
    out.Line("KestrinAttach: " + std::to_string(outcome.done.Blocks) + " blocks in " +
             std::to_string(outcome.done.Heaps) + " heaps of process " +
             std::to_string(target.Id()) + " written to " + file);
    if (options.stacks)
      out.Line("KestrinAttach: from now on every allocation's stack is recorded in process " +
               std::to_string(target.Id()) + ", until a compare, KestrinAttach stop " +
               std::to_string(target.Id()) + ", or " + std::to_string(options.stacksFor) +
               " s without a KestrinAttach run");
    return 0;
  }
  if (stop) {
    out.Lines(note);
    return 0;
  }
  const bool traced = outcome.done.Tracer != static_cast<std::uint32_t>(TAttachTracer::None);
  // The descriptions are real: they were made in the process's own memory.
  const TLeakStacks &stacks = outcome.stacks;
  // Under each leak line: what the agent found the block to hold, then its stack.
  const bool withFrames = options.stacks && traced;
  const auto follow = [&stacks, &outcome, withFrames](const std::string &line) {
    std::vector<std::string> lines;
    if (const TLeakNote *note = outcome.notes.NoteOf(LeakAddress(line)))
      lines.push_back("        → " + note->line);
    if (withFrames)
      for (const std::string &frame : stacks.FramesOf(LeakAddress(line)))
        lines.push_back("        " + frame);
    return lines;
  };
  if (!options.summaryOnly)
    kestrin_console::PrintReport(out, outcome.report, true, kestrin_console::LeakFollow(follow));
  const auto place = [&outcome](const std::string &line) { return HeapOf(outcome, line); };
  const auto site = [&stacks](const std::string &line) {
    const std::string text = stacks.SiteOf(LeakAddress(line));
    return text == kNoStackRecorded ? text : "allocated at " + text;
  };
  kestrin_console::PrintSummary(
      out,
      kestrin_console::Summarize(outcome.report, place,
                                 traced ? kestrin_console::LeakSite(site) : kestrin_console::LeakSite()),
      true, options.top);
  PrintObjectTypes(out, outcome, place, options.top);
  if (!note.empty())
    out.Lines(note);
  else if (options.stacks)
    out.Line("KestrinAttach: no tracer ran in process " + std::to_string(target.Id()) +
             " (a snapshot with --stacks starts one): the leaks have no stacks");
  return outcome.done.Same != 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  // The agent leaves the process by itself once the tool is gone.
  kestrin_console::ExitOnInterrupt("KestrinAttach");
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
  int code = 2;
  try {
    code = Run(options);
  } catch (const std::exception &failure) {
    kestrin_console::BlockWriter err(GetStdHandle(STD_ERROR_HANDLE));
    err.Lines(std::string("KestrinAttach: ") + failure.what()); // a message may list processes
  }
  return kestrin_console::RunEnds(code);
}
