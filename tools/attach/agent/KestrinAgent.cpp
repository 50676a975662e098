// KestrinAgent.dll: the part of KestrinAttach that runs inside the process
// being checked. KestrinAttach.exe loads it there and starts KestrinAgentRun
// on a thread of its own with the run's start block (AttachProtocol.h). The
// thread takes the request, loads and unloads Kestrin.dll from the agent's
// folder (SettleLibrary), walks the process's heaps, writes the log and, for
// a comparison, loads Kestrin.dll again and calls AnalyzeMemory here, so
// that every block is described in the memory it lives in. The thread then unloads Kestrin.dll,
// deletes its temporary log, closes the pipe, gives its memory back and ends by unloading the agent
// itself, so nothing of the run stays, also when the tool gave up waiting long before.
#include <windows.h>

#include <cstring>

#include "framework/Handles.h"
#include "kestrin.h"
#include "kestrin_guard.h"
#include "kestrin_heaplog.h"
#include "kestrin_pair.h"
#include "tools/attach/agent/AgentBlockHeaps.h"
#include "tools/attach/agent/AgentChannel.h"
#include "tools/attach/agent/AgentLeakStacks.h"
#include "tools/attach/agent/AgentOwnBlocks.h"
#include "tools/attach/agent/AgentSupport.h"
#include "tools/attach/agent/AgentTracer.h"

using namespace kestrin_agent;
using namespace kestrin_attach;

namespace {

HMODULE agentModule = nullptr;

// --- Kestrin.dll and its errors -------------------------------------------------

// A library error leaves AnalyzeMemory as a structured exception. The call
// runs under the kit's frame-based guard (kestrin_guard.h), which takes only
// the library's error, on this thread, inside this call: every other
// exception of the process passes on untouched, and nothing stays registered
// once the agent has unloaded itself. The library has done its clean-up
// before it raises.
using AnalyzeMemoryFn = unsigned char(__stdcall *)(const char *, const char *, IKestrinLines *);

struct TAnalyzeCall {
  AnalyzeMemoryFn analyze;
  const char *later;
  const char *baseline;
  IKestrinLines *lines;
  unsigned char same;
};

void RunAnalyze(void *context) {
  auto &call = *static_cast<TAnalyzeCall *>(context);
  call.same = call.analyze(call.later, call.baseline, call.lines);
}

int TakesLibraryError(const EXCEPTION_RECORD *record, void *) {
  KestrinErrorInfo info = {};
  return KestrinErrorFromRecord(record, &info) ? 1 : 0;
}

// False with the library's message in Message when the call raised its error.
bool CallAnalyzeMemory(AnalyzeMemoryFn analyze, const char *later, const char *baseline,
                       IKestrinLines *lines, unsigned char &same, char (&message)[1024]) noexcept {
  TAnalyzeCall call = {analyze, later, baseline, lines, 0};
  const KestrinGuardCall guarded = {&RunAnalyze, &TakesLibraryError, nullptr, &call};
  EXCEPTION_RECORD caught;
  message[0] = '\0';
  if (KestrinRunGuarded(&guarded, &caught)) {
    same = call.same;
    return true;
  }
  // The texts stay valid until this thread calls the library again.
  KestrinErrorInfo info = {};
  KestrinErrorFromRecord(&caught, &info);
  std::size_t length = info.Message == nullptr ? 0 : info.MessageLength;
  if (length > sizeof(message) - 1)
    length = sizeof(message) - 1;
  std::memcpy(message, info.Message, length);
  message[length] = '\0';
  return false;
}

// A heartbeat while the comparison runs: the library dispatches this
// thread's messages once per log line, so a thread timer's procedure runs
// every second in between and tells the tool how far the report has come.
// User32 is there by then: Kestrin.dll imports it. One run at a time.
struct THeartbeat {
  TAgentChannel *channel;
  std::uint32_t blocks;
};
THeartbeat heartbeat;

void CALLBACK Beat(HWND, UINT, UINT_PTR, DWORD) {
  const TAttachProgress progress = {static_cast<std::uint32_t>(TAttachPhase::Comparing),
                                    heartbeat.blocks};
  heartbeat.channel->Send(TAttachKind::Progress, &progress, sizeof(progress));
}

class TBeating {
public:
  TBeating(TAgentChannel &channel, std::uint32_t blocks) noexcept {
    heartbeat = {&channel, blocks};
    const HMODULE user32 = GetModuleHandleA("user32.dll");
    setTimer_ =
        reinterpret_cast<SetTimerFn>(reinterpret_cast<void *>(GetProcAddress(user32, "SetTimer")));
    killTimer_ = reinterpret_cast<KillTimerFn>(
        reinterpret_cast<void *>(GetProcAddress(user32, "KillTimer")));
    if (setTimer_ != nullptr && killTimer_ != nullptr)
      timer_ = setTimer_(nullptr, 0, 1000, &Beat);
  }
  ~TBeating() {
    if (timer_ != 0)
      killTimer_(nullptr, timer_);
  }
  TBeating(const TBeating &) = delete;
  TBeating &operator=(const TBeating &) = delete;

private:
  using SetTimerFn = UINT_PTR(WINAPI *)(HWND, UINT_PTR, UINT, TIMERPROC);
  using KillTimerFn = BOOL(WINAPI *)(HWND, UINT_PTR);
  SetTimerFn setTimer_ = nullptr;
  KillTimerFn killTimer_ = nullptr;
  UINT_PTR timer_ = 0;
};

using kestrin::TLoadedModule;

// A file name of the run: removed when the owner goes.
class TTemporaryName {
public:
  static constexpr std::size_t kSize = MAX_PATH + 64;
  TTemporaryName() noexcept = default;
  ~TTemporaryName() {
    if (name_[0] != '\0')
      DeleteFileA(name_);
  }
  TTemporaryName(const TTemporaryName &) = delete;
  TTemporaryName &operator=(const TTemporaryName &) = delete;
  char *Buffer() noexcept { return name_; }
  const char *Get() const noexcept { return name_; }
  void Forget() noexcept { name_[0] = '\0'; }

private:
  char name_[kSize] = {};
};

// Kestrin.dll beside the agent; false when its name does not fit.
bool LibraryName(char (&name)[MAX_PATH + 1]) noexcept {
  const DWORD length = GetModuleFileNameA(agentModule, name, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return false;
  char *slash = std::strrchr(name, '\\');
  char *start = slash == nullptr ? name : slash + 1;
  const char kLibrary[] = "Kestrin.dll";
  if (static_cast<std::size_t>(start - name) + sizeof(kLibrary) > MAX_PATH)
    return false;
  std::memcpy(start, kLibrary, sizeof(kLibrary));
  return true;
}

// Loads Kestrin.dll beside the agent into Library; false with the reason in
// Error when it cannot.
bool LoadKestrin(TLoadedModule &library, TAgentError &error) noexcept {
  char libraryName[MAX_PATH + 1] = {};
  if (!LibraryName(libraryName)) {
    error.Set("the agent's folder name is too long");
    return false;
  }
  library.Reset(LoadLibraryA(libraryName));
  if (library.Empty()) {
    error.SetAbout("cannot load ", libraryName, " in the process", GetLastError());
    return false;
  }
  return true;
}

// Every walk comes after a load and unload of Kestrin.dll, so that each log
// holds the process as a comparison leaves it. The first load of the library
// into a process loads and starts the system modules it imports, which do
// not all unload again (a program without windows keeps the window system's
// modules, with their blocks), and starts parts of those once for good (the
// common controls, the C run-time's locale); a later load and unload moves
// no block. The load runs on a thread of its own, ended before the walk: a
// thread that calls into the window system gets a record of its own there
// until it ends, which would stand in the log at wherever the heap had room.
struct TSettling {
  TAgentError *error;
  bool loaded;
};

DWORD WINAPI SettleThread(LPVOID param) {
  auto &settling = *static_cast<TSettling *>(param);
  TLoadedModule library;
  settling.loaded = LoadKestrin(library, *settling.error);
  return 0;
}

bool SettleLibrary(TAgentError &error) noexcept {
  TSettling settling = {&error, false};
  kestrin::TKernelHandle thread(CreateThread(nullptr, 0, &SettleThread, &settling, 0, nullptr));
  if (thread.Empty()) {
    error.Set("cannot start a thread in the process", GetLastError());
    return false;
  }
  WaitForSingleObject(thread.Get(), INFINITE);
  return settling.loaded;
}

TLogOwner ThisProcess() noexcept {
  return {GetCurrentProcessId(), ProcessStartTime(GetCurrentProcess())};
}

// --- the run --------------------------------------------------------------------

// The heaps to walk: every heap of the process but the tracer's (its stack
// capture's private heap) and the own heaps of the Kestrin.dll the agent
// loads, the one beside it, when the program has that very file loaded itself. A module of the program that merely has the same
// name is the program's own, and so are its heaps (a library that keeps the
// C run-time's heap handle would otherwise hide every malloc of the program).
bool ListHeaps(TAgentArray<HANDLE> &heaps, TAgentError &error) noexcept {
  char libraryName[MAX_PATH + 1] = {};
  const HMODULE library = LibraryName(libraryName) ? GetModuleHandleA(libraryName) : nullptr;
  for (DWORD room = 64;;) {
    if (!heaps.Reserve(room)) {
      error.Set("the agent is out of memory");
      return false;
    }
    const DWORD count = GetProcessHeaps(room, heaps.Data());
    if (count == 0) {
      error.Set("cannot list the process's heaps", GetLastError());
      return false;
    }
    if (count <= room) {
      std::size_t kept = 0;
      const HANDLE tracerHeap = TracerHeap();
      for (DWORD i = 0; i < count; ++i)
        if ((library == nullptr || !KestrinIsModuleHeap(library, heaps.Data()[i])) &&
            (tracerHeap == nullptr || heaps.Data()[i] != tracerHeap))
          heaps.Data()[kept++] = heaps.Data()[i];
      heaps.SetCount(kept);
      return true;
    }
    room = count + 16;
  }
}

// What the writer's callbacks of one walk need.
struct TWalk {
  TAgentChannel *channel;
  TBlockHeaps *blockHeaps; // null: no table of the blocks' heaps wanted
  bool outOfMemory;
};

SIZE_T __stdcall FilterOwnBlocks(void *context, ULONG_PTR *pairs, SIZE_T count) {
  TWalk &walk = *static_cast<TWalk *>(context);
  if (walk.blockHeaps != nullptr && !walk.blockHeaps->Take(pairs, count))
    walk.outOfMemory = true;
  return KeepForeignBlocks(agentModule, pairs, count);
}

int __stdcall ReportProgress(void *context, DWORD phase, SIZE_T done) {
  TWalk &walk = *static_cast<TWalk *>(context);
  if (phase == 1 && walk.blockHeaps != nullptr)
    walk.blockHeaps->HeapWalked(done);
  return walk.channel->Progress(phase == 1 ? TAttachPhase::Walking : TAttachPhase::Writing,
                                static_cast<std::uint32_t>(done));
}

// The blocks of a walk kept in memory instead of a log (they go when the
// owner does).
class TWalkedBlocks {
public:
  TWalkedBlocks() noexcept = default;
  ~TWalkedBlocks() { KestrinFreeHeapBlocks(&blocks_); }
  TWalkedBlocks(const TWalkedBlocks &) = delete;
  TWalkedBlocks &operator=(const TWalkedBlocks &) = delete;
  KestrinHeapBlocks *Get() noexcept { return &blocks_; }
  void Release() noexcept { KestrinFreeHeapBlocks(&blocks_); }

private:
  KestrinHeapBlocks blocks_ = {nullptr, 0};
};

// The log's last line: the process it is of.
struct TOwnerLine {
  char text[kLogOwnerMax + 1] = {};
  TOwnerLine() noexcept { FormatLogOwner(ThisProcess(), text); }
};

// Walks the heaps and writes the log to FileName, with the owner line last,
// or, with Keep, keeps the log's blocks there and writes nothing; Done gets
// the counts, BlockHeaps (may be null) the heap of every block.
bool WriteLog(const char *fileName, TAgentChannel &channel, TAttachDone &done,
              TBlockHeaps *blockHeaps, TAgentError &error, TWalkedBlocks *keep = nullptr) noexcept {
  if (keep == nullptr && !channel.Send(TAttachKind::Creating, fileName,
                                       static_cast<std::uint32_t>(std::strlen(fileName)))) {
    error.Set("stopped");
    return false;
  }
  TAgentArray<HANDLE> heaps;
  if (!ListHeaps(heaps, error))
    return false;
  const TOwnerLine owner;
  SIZE_T written = 0;
  TWalk walk = {&channel, blockHeaps, false};
  if (blockHeaps != nullptr)
    blockHeaps->Start(heaps.Data(), heaps.Count());
  HANDLE failedHeap = nullptr;
  const KestrinHeapLogOptions options = {&FilterOwnBlocks, &ReportProgress, &walk, owner.text,
                                         &written,         &failedHeap};
  const DWORD code =
      keep != nullptr
          ? KestrinCollectHeapsBlocks(heaps.Data(), static_cast<DWORD>(heaps.Count()), &options,
                                      keep->Get())
          : KestrinWriteHeapsLogEx(heaps.Data(), static_cast<DWORD>(heaps.Count()), fileName,
                                   &options);
  if (keep != nullptr)
    written = keep->Get()->Count;
  if (code == ERROR_CANCELLED) {
    error.Set("stopped");
    return false;
  }
  if (code != ERROR_SUCCESS) {
    // A heap that cannot be walked is named: ", heap 00A30000".
    char heap[16] = ", heap ";
    for (int digit = 0; failedHeap != nullptr && digit < 8; ++digit)
      heap[7 + digit] =
          "0123456789ABCDEF"[(reinterpret_cast<UINT_PTR>(failedHeap) >> (28 - 4 * digit)) & 0xF];
    if (keep != nullptr)
      error.SetAbout("cannot walk the process's heaps", "", failedHeap != nullptr ? heap : "", code);
    else
      error.SetAbout("cannot write the log ", fileName, failedHeap != nullptr ? heap : "", code);
    return false;
  }
  if (walk.outOfMemory) {
    error.Set("the agent is out of memory");
    return false;
  }
  done.Blocks = static_cast<std::uint32_t>(written);
  done.Heaps = static_cast<std::uint32_t>(heaps.Count());
  done.ProcessHeap = static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(GetProcessHeap()));
  return true;
}

// The log goes to a name beside the one asked for and takes that name only
// when complete, so a failed or abandoned run leaves an earlier log as it was.
// With stacks the tracer starts before the walk, so that no allocation falls
// between the log and the tracer; its own memory stands in no log.
bool Snapshot(const TAttachRequest &request, const char *logName, TAgentChannel &channel,
              TAttachDone &done, TAgentError &error) noexcept {
  const bool stacks = (request.Flags & kAttachStacks) != 0;
  if (stacks && TracerThere()) {
    error.Set("a tracer of allocations runs in this process already (since a snapshot with "
              "stacks): compare against that snapshot, or remove it with KestrinAttach stop");
    return false;
  }
  TTemporaryName part;
  char id[12];
  if (!Concat(part.Buffer(), TTemporaryName::kSize,
              {logName, ".", Decimal(GetCurrentProcessId(), id), ".part"})) {
    part.Forget();
    error.SetAbout("the log's name is too long: ", logName, "", 0);
    return false;
  }
  if (!SettleLibrary(error) || (stacks && !StartTracer(request.StacksFor, error)))
    return false;
  bool written = WriteLog(part.Get(), channel, done, nullptr, error);
  if (written && channel.ToolGone()) {
    error.Set("stopped");
    written = false;
  }
  if (written && !MoveFileExA(part.Get(), logName, MOVEFILE_REPLACE_EXISTING)) {
    error.SetAbout("cannot write the log ", logName, "", GetLastError());
    written = false;
  }
  if (!written) {
    if (stacks)
      RemoveTracer();
    return false;
  }
  part.Forget();
  done.Tracer = static_cast<std::uint32_t>(stacks ? TAttachTracer::Running : TAttachTracer::None);
  return true;
}

// Removes the tracer without a comparison.
bool Stop(TAttachDone &done, TAgentError &error) noexcept {
  if (!TracerThere()) {
    error.Set("no tracer of allocations runs in this process");
    return false;
  }
  if (TTraceTable *table = TracerTable())
    done.Unrecorded = table->Unrecorded();
  const TAttachTracer after = RemoveTracer();
  if (after == TAttachTracer::Running) {
    error.Set("cannot suspend the process's threads to remove the tracer: try again");
    return false;
  }
  done.Tracer = static_cast<std::uint32_t>(after);
  return true;
}

// After a comparison's report: the leaks' stacks, when a tracer runs, and
// the tracer's removal unless it is kept.
bool FinishStacks(const TAttachRequest &request, const TBlockHeaps &blockHeaps,
                  TAgentChannel &channel, TAttachDone &done) noexcept {
  TTraceTable *table = TracerTable();
  if (table == nullptr) {
    done.Tracer = static_cast<std::uint32_t>(TracerThere() ? TAttachTracer::Stranded
                                                           : TAttachTracer::None);
    return true;
  }
  if (!SendLeakStacks(*table, blockHeaps.Noted(), blockHeaps.NotedCount(), channel))
    return false;
  done.Unrecorded = table->Unrecorded();
  done.Tracer = static_cast<std::uint32_t>((request.Flags & kAttachKeep) != 0
                                               ? TAttachTracer::Running
                                               : RemoveTracer());
  return true;
}

void NoteBlockHeap(void *context, const char *text, int length) {
  static_cast<TBlockHeaps *>(context)->Note(text, length);
}

// Removes the temporary logs in Folder that agents left when their process
// ended in the middle of a comparison (after the tool had given up): those
// whose process id names no process any more. A live process's log stays.
void RemoveOrphanedLogs(const char *folder) noexcept {
  char pattern[MAX_PATH + 32];
  if (!Concat(pattern, sizeof(pattern), {folder, kCompareLogPrefix, "*.log"}))
    return;
  WIN32_FIND_DATAA found;
  const kestrin::TFindHandle search(FindFirstFileA(pattern, &found));
  if (search.Empty())
    return;
  do {
    std::uint32_t id = 0;
    if (!ParseCompareLogProcess(found.cFileName, id) || id == GetCurrentProcessId())
      continue;
    if (!kestrin::TKernelHandle(OpenProcess(SYNCHRONIZE, FALSE, id)).Empty())
      continue;
    char name[MAX_PATH + 32];
    if (GetLastError() == ERROR_INVALID_PARAMETER &&
        Concat(name, sizeof(name), {folder, found.cFileName}))
      DeleteFileA(name);
  } while (FindNextFileA(search.Get(), &found));
}

// A comparison's log Which in Folder (AttachProtocol.h); false when the name
// does not fit.
bool CompareLogName(TTemporaryName &name, const char *folder, TCompareLog which) noexcept {
  if (FormatCompareLog(name.Buffer(), TTemporaryName::kSize, folder, GetCurrentProcessId(),
                       GetCurrentThreadId(), which))
    return true;
  name.Forget();
  return false;
}

// Tells the tool of a file of the run before it is created; false when the
// tool is gone.
bool Announce(TAgentChannel &channel, const TTemporaryName &name) noexcept {
  return channel.Send(TAttachKind::Creating, name.Get(),
                      static_cast<std::uint32_t>(std::strlen(name.Get())));
}

// The residual logs of the later log (the walk's Blocks) and Baseline in
// Folder, each announced to the tool before it is created. False when the
// pairing failed: the library then reads the whole logs.
bool PairLogs(const KestrinHeapBlocks &blocks, const char *baseline, const char *folder,
              TAgentChannel &channel, TTemporaryName &laterResidual,
              TTemporaryName &baselineResidual) noexcept {
  if (!CompareLogName(laterResidual, folder, TCompareLog::LaterResidual) ||
      !CompareLogName(baselineResidual, folder, TCompareLog::BaselineResidual) ||
      !Announce(channel, laterResidual) || !Announce(channel, baselineResidual))
    return false;
  return KestrinPairHeapBlocks(&blocks, baseline, laterResidual.Get(), baselineResidual.Get(),
                               nullptr) == ERROR_SUCCESS;
}

// The later log of the walk's Blocks, for the library to read whole when
// they could not be paired; false with Error set when it cannot be written.
bool WriteLaterLog(const KestrinHeapBlocks &blocks, const TTemporaryName &later,
                   TAgentChannel &channel, TAgentError &error) noexcept {
  if (!Announce(channel, later)) {
    error.Set("stopped");
    return false;
  }
  const TOwnerLine owner;
  const KestrinHeapLogOptions options = {nullptr, nullptr, nullptr, owner.text, nullptr, nullptr};
  const DWORD code = KestrinWriteBlocksLog(&blocks, later.Get(), &options);
  if (code != ERROR_SUCCESS) {
    error.SetAbout("cannot write the log ", later.Get(), "", code);
    return false;
  }
  return true;
}

// The later log holds the blocks walked before Kestrin.dll was loaded: the
// library's own heaps and the loader's records of it are not in it; nor does
// it hold the pairing's memory, which is taken after the walk, and from the
// system. A comparison that pairs takes the walk's blocks as they are and
// writes the later log only when the pairing fails; the library then reads
// it whole, as it does with --whole.
bool Compare(const TAttachRequest &request, const char *baseline, TAgentChannel &channel,
             TAttachDone &done, TAgentError &error) noexcept {
  char folder[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH - 40) {
    error.Set("cannot find the temporary folder", GetLastError());
    return false;
  }
  TTemporaryName later;
  if (!CompareLogName(later, folder, TCompareLog::Later)) {
    error.Set("the temporary folder's name is too long");
    return false;
  }
  const bool pairs = request.Command == static_cast<std::uint32_t>(TAttachCommand::Compare);
  TBlockHeaps blockHeaps;
  TWalkedBlocks blocks;
  if (!SettleLibrary(error) ||
      !WriteLog(later.Get(), channel, done, &blockHeaps, error, pairs ? &blocks : nullptr))
    return false;
  const TAttachProgress comparing = {static_cast<std::uint32_t>(TAttachPhase::Comparing),
                                     done.Blocks};
  if (channel.ToolGone() || !channel.Send(TAttachKind::Progress, &comparing, sizeof(comparing))) {
    error.Set("stopped");
    return false;
  }

  TLoadedModule library;
  if (!LoadKestrin(library, error))
    return false;
  const auto analyze = reinterpret_cast<AnalyzeMemoryFn>(
      reinterpret_cast<void *>(GetProcAddress(library.Get(), "AnalyzeMemory")));
  if (analyze == nullptr) {
    error.Set("Kestrin.dll has no export AnalyzeMemory");
    return false;
  }
  TRemoteLines lines(channel, &NoteBlockHeap, &blockHeaps);
  unsigned char same = 0;
  TBeating beating(channel, done.Blocks);
  TTemporaryName laterResidual, baselineResidual;
  const bool paired =
      pairs && PairLogs(*blocks.Get(), baseline, folder, channel, laterResidual, baselineResidual);
  if (channel.ToolGone()) {
    error.Set("stopped");
    return false;
  }
  if (pairs && !paired && !WriteLaterLog(*blocks.Get(), later, channel, error))
    return false;
  blocks.Release(); // the library reads the logs
  char message[1024];
  if (!CallAnalyzeMemory(analyze, paired ? laterResidual.Get() : later.Get(),
                         paired ? baselineResidual.Get() : baseline, lines.Interface(), same,
                         message)) {
    error.SetLibraryText(message);
    return false;
  }
  if (!channel.FlushLines() || !blockHeaps.Send(channel) || !blockHeaps.SendNotes(channel) ||
      !FinishStacks(request, blockHeaps, channel, done)) {
    error.Set("stopped");
    return false;
  }
  done.Same = same != 0 ? 1 : 0;
  RemoveOrphanedLogs(folder);
  return true;
}

DWORD Run(const TAttachStart &start) noexcept {
  TAgentChannel channel(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(start.Pipe)));
  if (!channel.Ready())
    return ERROR_NOT_ENOUGH_MEMORY;
  TAgentError error;
  const TAttachRequest &request = start.Request;
  char logName[kMaxAttachAnsiPath];
  if (!TAgentChannel::CheckRequest(request, logName, error)) {
    channel.SendError(error);
    return ERROR_INVALID_DATA;
  }
  TRunSlot slot;
  if (!slot.Taken()) {
    error.Set("another KestrinAttach run is working in this process");
    channel.SendError(error);
    return ERROR_BUSY;
  }
  TracerToolCame();
  TAttachDone done = {};
  bool ok = false;
  switch (static_cast<TAttachCommand>(request.Command)) {
  case TAttachCommand::Snapshot:
    ok = Snapshot(request, logName, channel, done, error);
    break;
  case TAttachCommand::Stop:
    ok = Stop(done, error);
    break;
  default:
    ok = Compare(request, logName, channel, done, error);
  }
  if (!ok) {
    channel.SendError(error);
    return ERROR_GEN_FAILURE;
  }
  channel.Send(TAttachKind::Done, &done, sizeof(done));
  return ERROR_SUCCESS;
}

} // namespace

// The run's thread. Param is the run's start block, which the thread owns:
// it is copied and released at once. The thread ends by unloading the
// agent: the tool's load is the reference it gives back.
extern "C" DWORD WINAPI KestrinAgentRun(LPVOID param) {
  TAttachStart start;
  std::memcpy(&start, param, sizeof(start));
  VirtualFree(param, 0, MEM_RELEASE);
  const DWORD code = Run(start);
  FreeLibraryAndExitThread(agentModule, code);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    agentModule = instance;
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    TracerProcessEnds(); // the process exits with the tracer in it
  }
  return TRUE;
}
