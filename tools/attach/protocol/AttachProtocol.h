// AttachProtocol: what KestrinAttach.exe and its agent (KestrinAgent.dll,
// loaded into the process being checked) say to each other, and the owner
// line the agent writes at the end of every heap log.
//
// The tool starts the agent's thread with the address of a TAttachStart
// block it wrote into the target's memory (pages of their own, which the
// agent copies and releases first thing): the request, and the agent's end
// of the run's pipe. The pipe is a message pipe; the tool creates it under a
// fresh name with a single instance, opens the client end itself at once (so
// no other process can connect) and duplicates that handle into the target.
// Nothing of the run but the lock that keeps a second tool off the process
// (TRunLock, RemoteAgent.h) has a name another process could open. The request
// travels in memory, so the agent's thread does no I/O before its walk.
//
//   agent -> tool   TAttachMessage messages (a header and Length payload bytes,
//                   one pipe message each, at most kMaxAttachMessage bytes),
//                   ending with exactly one Done or Error.
//
// A snapshot with stacks leaves the allocation tracer in the process
// (AgentTracer.h); the comparisons after it send, after the report's lines
// and the heaps of its blocks, the stack of each leaked block the tracer saw:
// BlockStacks (block -> stack id), Stacks (id -> return addresses) and
// FrameNames (return address -> its name in the process).
//
// Neither side trusts the other's lengths: every message is checked against
// the bytes the pipe delivered and against the limits below.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrin_attach {

constexpr std::uint32_t kAttachMagic = 0x4154534B; // "KSTA"
constexpr std::uint32_t kAttachVersion = 4;

// A pipe message never exceeds this: a report line is at most a few hundred
// bytes, so 64 KiB batches many lines per write without a large buffer.
constexpr std::uint32_t kMaxAttachMessage = 65536;

// File names travel as UTF-16, NUL-terminated, at most this many characters
// with the NUL: the process's code page need not be the tool's. The agent
// takes a name only when its code page has the exact form of every
// character (at most two bytes each there).
constexpr std::size_t kMaxAttachPath = 1024;
constexpr std::size_t kMaxAttachAnsiPath = 2 * kMaxAttachPath;

// Compare pairs the logs in memory before the library reads what is left;
// CompareWhole has the library read the whole logs (the same report). Stop
// removes the process's tracer (LogName is empty).
enum class TAttachCommand : std::uint32_t { Snapshot = 1, Compare = 2, CompareWhole = 3, Stop = 4 };

// TAttachRequest::Flags.
constexpr std::uint32_t kAttachStacks = 1; // snapshot: start the tracer
constexpr std::uint32_t kAttachKeep = 2;   // compare: the tracer stays afterwards
constexpr std::uint32_t kAttachFlags = kAttachStacks | kAttachKeep;

// How long a tracer stays without a tool (seconds), by default and at most.
constexpr std::uint32_t kDefaultStacksFor = 3600;
constexpr std::uint32_t kMostStacksFor = 7 * 86400;

// The most frames of one recorded stack, and the longest name of one frame.
constexpr std::uint32_t kAttachStackFrames = 16;
constexpr std::uint32_t kMaxFrameName = 1024;

#pragma pack(push, 1)
struct TAttachRequest {
  std::uint32_t Magic;
  std::uint32_t Version;
  std::uint32_t Command;        // TAttachCommand
  std::uint32_t ToolProcessId;  // the run's tool, for the agent's own checks
  std::uint32_t Flags;          // kAttachStacks, kAttachKeep
  std::uint32_t StacksFor;      // snapshot with stacks: 1..kMostStacksFor seconds
  wchar_t LogName[kMaxAttachPath]; // snapshot: the log to write; compare: the baseline
};
static_assert(sizeof(wchar_t) == 2, "UTF-16 characters");
static_assert(sizeof(TAttachRequest) == 24 + 2 * kMaxAttachPath, "request record");

struct TAttachStart {
  std::uint32_t Pipe; // the agent's end of the pipe, a handle of the target
  TAttachRequest Request;
};
static_assert(sizeof(TAttachStart) == 4 + sizeof(TAttachRequest), "start block");

enum class TAttachKind : std::uint32_t {
  Progress = 1,   // TAttachProgress
  Lines = 2,      // report-list operations, see TAttachLineOp
  Error = 3,      // the error text, UTF-16LE, no NUL: the process's code page
                  // need not be the tool's
  Done = 4,       // TAttachDone
  Creating = 5,   // the name of a file the agent is about to create (ANSI bytes,
                  // no NUL): should the process end first, the tool removes
                  // the file it names itself (TAgentFile), never the name sent
  BlockHeaps = 6, // compare: TAttachBlockHeap records, the heap of each leak
                  // line's block (sent after the report's lines)
  BlockStacks = 7, // compare with a tracer: TAttachBlockStack records
  Stacks = 8,      // TAttachStack records, each followed by Count frames (u32)
  FrameNames = 9,  // TAttachFrameName records, each followed by Length bytes
  BlockNotes = 10, // compare: TAttachBlockNote records, what each leak line's
                   // block holds, looked at in the process (after BlockHeaps)
  HeapNames = 11,  // compare: TAttachHeapName records, the walked heaps that
                   // have a name (after BlockNotes)
};

struct TAttachMessage {
  std::uint32_t Kind;   // TAttachKind
  std::uint32_t Length; // payload bytes after this header
};
static_assert(sizeof(TAttachMessage) == 8, "message header");

enum class TAttachPhase : std::uint32_t { Walking = 1, Writing = 2, Comparing = 3 };

struct TAttachProgress {
  std::uint32_t Phase;  // TAttachPhase
  std::uint32_t Blocks; // blocks walked (or written) so far
};

// One operation on the report list in a Lines payload, followed by Length
// bytes of text. Index is where Insert puts the line, or kAttachAppend.
struct TAttachLineOp {
  std::int32_t Index;
  std::uint32_t Length;
};
constexpr std::int32_t kAttachAppend = -1;

struct TAttachDone {
  std::uint32_t Same;        // compare: AnalyzeMemory's result (1 = no difference)
  std::uint32_t Blocks;      // busy blocks in the log written
  std::uint32_t Heaps;       // heaps walked
  std::uint32_t ProcessHeap; // the process's default heap (its handle)
  std::uint32_t Tracer;      // a TAttachTracer: what became of the tracer
  std::uint32_t Unrecorded;  // allocations the tracer's full tables could not keep
};

// TAttachDone::Tracer.
enum class TAttachTracer : std::uint32_t {
  None = 0,     // no tracer ran during the run
  Running = 1,  // a tracer runs in the process after the run
  Removed = 2,  // the run removed it: nothing of it stays
  Stranded = 3, // removed, but a thread stayed inside a hook: the agent stays loaded
};

// Where a block of the later log lies: its address (as its report line
// begins) and the handle of the heap the walk found it in.
struct TAttachBlockHeap {
  std::uint32_t Address;
  std::uint32_t Heap;
};
// The stack the tracer recorded for a leaked block (its address as in
// TAttachBlockHeap), by the id of a TAttachStack sent after.
struct TAttachBlockStack {
  std::uint32_t Address;
  std::uint32_t Stack;
};

// What a leaked block holds (its address as in TAttachBlockHeap), as the
// kit's annotation says it (kestrin_leaknotes.h): LineLength bytes of the
// note ("C++ object app::Circle", GBK or ASCII), then TypeLength bytes of
// the class name when the block is a C++ object (else 0). Size is the
// block's size from the walk.
struct TAttachBlockNote {
  std::uint32_t Address;
  std::uint32_t Size;
  std::uint16_t LineLength;
  std::uint16_t TypeLength;
};
constexpr std::uint32_t kMaxNoteText = 512;

// A heap's name (Length bytes, ANSI: "the C run-time's heap, msvcrt.dll").
struct TAttachHeapName {
  std::uint32_t Heap;
  std::uint32_t Length;
};
constexpr std::uint32_t kMaxHeapName = 512;

// A recorded stack: Count (at most kAttachStackFrames) return addresses
// follow, innermost first, the first the caller of the heap's function.
struct TAttachStack {
  std::uint32_t Id;
  std::uint32_t Count;
};

// The name of a return address of the stacks sent (UTF-8, Length bytes at
// most kMaxFrameName, as KestrinFormatSymbol makes it).
struct TAttachFrameName {
  std::uint32_t Address;
  std::uint16_t Flags; // kFrameInAllocator
  std::uint16_t Length;
};
// The frame lies in the allocator's own code (the system's heap and C
// run-time modules, the C++ run-time's operator new): a site is named from
// the first frame without it.
constexpr std::uint16_t kFrameInAllocator = 1;
#pragma pack(pop)
static_assert(sizeof(TAttachProgress) == 8 && sizeof(TAttachLineOp) == 8 &&
                  sizeof(TAttachDone) == 24 && sizeof(TAttachBlockHeap) == 8 &&
                  sizeof(TAttachBlockStack) == 8 && sizeof(TAttachStack) == 8 &&
                  sizeof(TAttachFrameName) == 8 && sizeof(TAttachBlockNote) == 12 &&
                  sizeof(TAttachHeapName) == 8,
              "payload records");

// The last line of every log the agent writes names the process it was
// taken in: its id and its start time (a FILETIME, so that a later process
// given the same id is told apart). Written after the last block, it also
// marks the log complete. The line has no tab, so the comparison skips it
// like any other line that is not a block.
//   "Kestrin heap log of process 1234 started 01DCD4A1B2C3D4E5" CR LF
constexpr char kLogOwnerPrefix[] = "Kestrin heap log of process ";
constexpr std::size_t kLogOwnerMax = 80;

struct TLogOwner {
  std::uint32_t ProcessId;
  std::uint64_t StartTime; // FILETIME as one number
};

// The texts below are formatted by hand: the agent does without the C
// run-time's formatting, which may allocate.

// Appends Value in decimal to Text at Length (at most ten bytes).
inline void AppendDecimal(char *text, int &length, std::uint32_t value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0)
    text[length++] = digits[--count];
}

// Formats the owner line with its CR LF into Text (kLogOwnerMax bytes);
// returns its length.
inline int FormatLogOwner(const TLogOwner &owner, char *text) {
  static const char kHex[] = "0123456789ABCDEF";
  int length = 0;
  for (const char *at = kLogOwnerPrefix; *at != '\0'; ++at)
    text[length++] = *at;
  AppendDecimal(text, length, owner.ProcessId);
  for (const char *at = " started "; *at != '\0'; ++at)
    text[length++] = *at;
  for (int shift = 60; shift >= 0; shift -= 4)
    text[length++] = kHex[(owner.StartTime >> shift) & 0xF];
  text[length++] = '\r';
  text[length++] = '\n';
  return length;
}

// Reads the owner from Line (without its line end); false when it is not an
// owner line.
inline bool ParseLogOwner(const std::string &line, TLogOwner *owner) {
  const std::size_t prefix = sizeof(kLogOwnerPrefix) - 1;
  if (line.size() > kLogOwnerMax || line.compare(0, prefix, kLogOwnerPrefix) != 0)
    return false;
  unsigned long pid = 0;
  char high[9] = {}, low[9] = {};
  int consumed = 0;
  if (std::sscanf(line.c_str() + prefix, "%lu started %8[0-9A-F]%8[0-9A-F]%n", &pid, high, low,
                  &consumed) != 3 ||
      prefix + static_cast<std::size_t>(consumed) != line.size() || std::strlen(high) != 8 ||
      std::strlen(low) != 8)
    return false;
  owner->ProcessId = static_cast<std::uint32_t>(pid);
  owner->StartTime = (static_cast<std::uint64_t>(std::strtoul(high, nullptr, 16)) << 32) |
                     std::strtoul(low, nullptr, 16);
  return true;
}

// The agent's temporary logs of a comparison, in the process's temporary
// folder, named from the process id and the id of the run's thread. The
// tool names them itself in the same way, to remove them should the process
// end (never by what comes through the pipe); the next comparison's agent
// removes those whose process has ended.
//   KestrinAttach-PROCESS-THREAD.log            the later log
//   KestrinAttach-PROCESS-THREAD-later.log      the residual logs of the
//   KestrinAttach-PROCESS-THREAD-baseline.log   pairing
enum class TCompareLog { Later = 0, LaterResidual = 1, BaselineResidual = 2 };
constexpr int kCompareLogs = 3;
constexpr char kCompareLogPrefix[] = "KestrinAttach-";
constexpr const char *kCompareLogEnds[kCompareLogs] = {".log", "-later.log", "-baseline.log"};
// The longest name without its folder, its NUL included.
constexpr std::size_t kCompareLogMax = sizeof(kCompareLogPrefix) + 10 + 1 + 10 + 14;

// Folder (its backslash at the end) and the name of log Which into Name
// (Room bytes with the NUL); false when they do not fit.
inline bool FormatCompareLog(char *name, std::size_t room, const char *folder,
                             std::uint32_t process, std::uint32_t thread, TCompareLog which) {
  const std::size_t folderLength = std::strlen(folder);
  if (folderLength + kCompareLogMax > room)
    return false;
  std::memcpy(name, folder, folderLength);
  int length = 0;
  char *at = name + folderLength;
  for (const char *part = kCompareLogPrefix; *part != '\0'; ++part)
    at[length++] = *part;
  AppendDecimal(at, length, process);
  at[length++] = '-';
  AppendDecimal(at, length, thread);
  for (const char *part = kCompareLogEnds[static_cast<int>(which)]; *part != '\0'; ++part)
    at[length++] = *part;
  at[length] = '\0';
  return true;
}

// The process id in the name (without its folder) of a comparison's log;
// false for any other name.
inline bool ParseCompareLogProcess(const char *fileName, std::uint32_t &process) {
  const std::size_t prefix = sizeof(kCompareLogPrefix) - 1;
  if (std::strncmp(fileName, kCompareLogPrefix, prefix) != 0)
    return false;
  const char *at = fileName + prefix;
  std::uint64_t id = 0;
  int digits = 0;
  for (; *at >= '0' && *at <= '9' && digits < 10; ++at, ++digits)
    id = id * 10 + static_cast<std::uint64_t>(*at - '0');
  if (digits == 0 || id > 0xFFFFFFFFu || *at != '-')
    return false;
  int threadDigits = 0;
  for (++at; *at >= '0' && *at <= '9' && threadDigits < 10; ++at, ++threadDigits) {
  }
  if (threadDigits == 0)
    return false;
  bool known = false;
  for (const char *end : kCompareLogEnds)
    known = known || std::strcmp(at, end) == 0;
  if (!known)
    return false;
  process = static_cast<std::uint32_t>(id);
  return true;
}

// The start time of Process (opened with query rights), or 0.
inline std::uint64_t ProcessStartTime(HANDLE process) {
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
    return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

} // namespace kestrin_attach
