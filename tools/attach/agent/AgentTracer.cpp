// The allocation tracer: its hooks, its start and its removal (AgentTracer.h).
#include "tools/attach/agent/AgentTracer.h"

#include "framework/Handles.h"
#include "kestrin_stackheap.h"
#include "kestrin_stackwalk.h"
#include "kestrin_symbols.h"
#include "tools/attach/agent/AgentPatch.h"

using namespace kestrin_attach;

namespace kestrin_agent {

namespace {

volatile LONG running = 0;

using AllocateFn = void *(WINAPI *)(HANDLE heap, ULONG flags, SIZE_T size);
using ReAllocateFn = void *(WINAPI *)(HANDLE heap, ULONG flags, void *block, SIZE_T size);
// RtlFreeHeap's BOOLEAN comes back in all of eax: kernel32's HeapFree is it.
using FreeFn = DWORD(WINAPI *)(HANDLE heap, ULONG flags, void *block);

// How often the tracer's thread looks whether a tool has come or its time is up.
constexpr DWORD kWatchInterval = 200;
// How long removal waits for the threads inside a hook to leave it.
constexpr DWORD kQuiesceTimeout = 10000;

enum class TState : LONG { None = 0, Running = 1, Stranded = 2 };

// Threads inside a hook, counted on 16 lines by thread id, so that threads
// allocating at once do not share one counter's cache line; only the sum
// means anything, read with every other thread suspended.
struct alignas(64) TInsideCount {
  volatile LONG count;
};
TInsideCount inside[16];

class TInsideHook {
public:
  TInsideHook() noexcept : count_(inside[(GetCurrentThreadId() >> 2) & 15].count) {
    InterlockedIncrement(&count_);
  }
  ~TInsideHook() { InterlockedDecrement(&count_); }
  TInsideHook(const TInsideHook &) = delete;
  TInsideHook &operator=(const TInsideHook &) = delete;

private:
  volatile LONG &count_;
};

LONG InsideTotal() noexcept {
  LONG total = 0;
  for (const TInsideCount &line : inside)
    total += line.count;
  return total;
}

// The tracer's state: static, all zero until a start (the agent has no
// start-up code that would run constructors).
struct TTracer {
  volatile LONG state;
  HMODULE agent;       // the tracer's own reference
  HANDLE watcher;      // the thread that removes a tracer left alone
  volatile LONG stopWatching;
  volatile LONG lastTool; // GetTickCount of the last run
  DWORD stacksFor;        // ms
  HANDLE stackHeap;
  volatile LONG exiting; // the process ends: the hooks pass calls on
  AllocateFn allocate;
  ReAllocateFn reallocate;
  FreeFn free;
};
TTracer tracer;
TTraceTable table;
TPatchSet patches;

inline bool Traced(HANDLE heap) noexcept { return heap != tracer.stackHeap && !KestrinSymbolizing(); }

// Records Block with the stack of the heap function's caller; called by a
// hook itself, so that frame one is the hook's return address.
__attribute__((noinline)) void Record(void *block) noexcept {
  void *frames[kAttachStackFrames];
  const unsigned count = KestrinCaptureStack(2, frames, kAttachStackFrames);
  table.Remember(block, table.StackOf(frames, count));
}

void *WINAPI TracedAllocate(HANDLE heap, ULONG flags, SIZE_T size) {
  const TInsideHook here;
  void *block = tracer.allocate(heap, flags, size);
  if (block != nullptr && tracer.exiting == 0 && Traced(heap))
    Record(block);
  return block;
}

void *WINAPI TracedReAllocate(HANDLE heap, ULONG flags, void *block, SIZE_T size) {
  const TInsideHook here;
  if (block == nullptr || heap == tracer.stackHeap || tracer.exiting != 0)
    return tracer.reallocate(heap, flags, block, size);
  // Forgotten before the call: once the block is given back, another thread
  // may get its address and record it.
  const std::uint32_t before = table.Forget(block);
  void *moved = tracer.reallocate(heap, flags, block, size);
  if (moved == nullptr) {
    if (before != TTraceTable::kNoStack)
      table.Remember(block, before);
  } else if (Traced(heap)) {
    Record(moved);
  }
  return moved;
}

DWORD WINAPI TracedFree(HANDLE heap, ULONG flags, void *block) {
  const TInsideHook here;
  if (block != nullptr && heap != tracer.stackHeap && tracer.exiting == 0)
    table.Forget(block);
  return tracer.free(heap, flags, block);
}

// The agent's own code, where no thread may be when it unloads.
TCodeRange ModuleRange(HMODULE module) noexcept {
  const auto base = reinterpret_cast<std::uintptr_t>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  return {base, base + nt->OptionalHeader.SizeOfImage};
}

// Waits until no thread is inside a hook, a trampoline or the agent's code
// (the caller is not counted); false when that has not come within the
// timeout.
bool Quiesce() noexcept {
  const TCodeRange ranges[2] = {ModuleRange(tracer.agent), patches.Pages()};
  const DWORD start = GetTickCount();
  for (;;) {
    TStoppedThreads stopped;
    if (stopped.Stop() && InsideTotal() == 0 && !stopped.AnyIn(ranges, 2))
      return true;
    stopped.Resume();
    if (GetTickCount() - start > kQuiesceTimeout)
      return false;
    Sleep(1);
  }
}

// Gives back the tables (with Table) and the stack capture, the hooks
// being off and no thread inside them.
void Release(bool withTable) noexcept {
  if (withTable)
    table.Close();
  patches.Release();
  KestrinStackWalkStop();
  tracer.stackHeap = nullptr;
}

// Ends the watcher from another thread.
void EndWatcher() noexcept {
  if (tracer.watcher == nullptr)
    return;
  InterlockedExchange(&tracer.stopWatching, 1);
  WaitForSingleObject(tracer.watcher, INFINITE);
  CloseHandle(tracer.watcher);
  tracer.watcher = nullptr;
}

DWORD WINAPI Watch(LPVOID);

// Starts the thread that removes a tracer left alone; false when it cannot.
bool StartWatcher() noexcept {
  InterlockedExchange(&tracer.stopWatching, 0);
  tracer.watcher = CreateThread(nullptr, 0, &Watch, nullptr, 0, nullptr);
  return tracer.watcher != nullptr;
}

// Turns the hooks off and lets the agent's memory go; on the watcher's own
// thread (Watcher) the reference on the agent and the thread's handle are
// left for it to drop as it ends. Another thread ends the watcher first:
// a thread asleep in the system on the agent's behalf is not seen by
// Quiesce, which looks at next instructions only.
TAttachTracer Remove(bool watcher) noexcept {
  if (!watcher)
    EndWatcher();
  if (tracer.state == static_cast<LONG>(TState::Running)) {
    bool restored = false;
    for (int attempt = 0; attempt < 100 && !restored; ++attempt)
      if (!(restored = patches.Restore()))
        Sleep(10);
    if (!restored) {
      // Still on: a later stop tries again, and the time without a tool
      // counts again.
      if (!watcher)
        StartWatcher();
      return TAttachTracer::Running;
    }
    InterlockedExchange(&tracer.state, static_cast<LONG>(TState::Stranded));
  }
  if (!Quiesce())
    return TAttachTracer::Stranded;
  Release(true);
  InterlockedExchange(&tracer.state, static_cast<LONG>(TState::None));
  if (!watcher)
    FreeLibrary(tracer.agent);
  tracer.agent = nullptr;
  return TAttachTracer::Removed;
}

DWORD WINAPI Watch(LPVOID) {
  while (tracer.stopWatching == 0) {
    Sleep(kWatchInterval);
    if (running != 0) {
      TracerToolCame();
      continue;
    }
    if (GetTickCount() - static_cast<DWORD>(tracer.lastTool) < tracer.stacksFor)
      continue;
    // The run slot, taken by hand: this thread ends in FreeLibraryAndExitThread.
    if (InterlockedCompareExchange(&running, 1, 0) != 0)
      continue;
    const HMODULE agent = tracer.agent;
    const TAttachTracer removed = tracer.stopWatching != 0 ? TAttachTracer::Running : Remove(true);
    if (removed == TAttachTracer::Removed) {
      CloseHandle(tracer.watcher);
      tracer.watcher = nullptr;
      InterlockedExchange(&running, 0);
      FreeLibraryAndExitThread(agent, 0);
    }
    InterlockedExchange(&running, 0);
    // A thread stayed inside a hook: the agent stays, and so does this
    // thread, which tries again at its next turn.
  }
  return 0;
}

} // namespace

TRunSlot::TRunSlot() noexcept : taken_(InterlockedCompareExchange(&running, 1, 0) == 0) {}

TRunSlot::~TRunSlot() {
  if (taken_)
    InterlockedExchange(&running, 0);
  taken_ = false;
}

bool TracerThere() noexcept { return tracer.state != static_cast<LONG>(TState::None); }

void TracerToolCame() noexcept {
  InterlockedExchange(&tracer.lastTool, static_cast<LONG>(GetTickCount()));
}

HANDLE TracerHeap() noexcept { return tracer.stackHeap; }

void TracerProcessEnds() noexcept { InterlockedExchange(&tracer.exiting, 1); }

TTraceTable *TracerTable() noexcept {
  return tracer.state == static_cast<LONG>(TState::Running) ? &table : nullptr;
}

bool StartTracer(std::uint32_t stacksFor, TAgentError &error) noexcept {
  if (TracerThere()) {
    error.Set("a tracer of allocations runs in this process already (since a snapshot with "
              "stacks): compare with it, or remove it with KestrinAttach stop");
    return false;
  }
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  void *const entries[3] = {
      ntdll == nullptr ? nullptr : reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlAllocateHeap")),
      ntdll == nullptr ? nullptr : reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlReAllocateHeap")),
      ntdll == nullptr ? nullptr : reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlFreeHeap"))};
  if (entries[0] == nullptr || entries[1] == nullptr || entries[2] == nullptr) {
    error.Set("cannot find the heap functions of ntdll.dll");
    return false;
  }
  if (!KestrinStackWalkStart()) {
    error.Set("the agent is out of memory");
    return false;
  }
  tracer.stackHeap = KestrinStackHeapHandle();
  if (!table.Open()) {
    Release(false);
    error.Set("the agent is out of memory");
    return false;
  }
  HMODULE reference = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&StartTracer), &reference)) {
    Release(true);
    error.Set("cannot keep the agent loaded", GetLastError());
    return false;
  }
  tracer.agent = reference;
  tracer.stacksFor = stacksFor * 1000;
  TracerToolCame();
  // Nothing of a start that fails stays: no hook was ever on.
  const auto undo = [&]() {
    EndWatcher();
    Release(true);
    FreeLibrary(tracer.agent);
    tracer.agent = nullptr;
  };
  if (!StartWatcher()) {
    error.Set("cannot start a thread in the process", GetLastError());
    undo();
    return false;
  }
  const char *const names[3] = {"RtlAllocateHeap", "RtlReAllocateHeap", "RtlFreeHeap"};
  const void *const hooks[3] = {reinterpret_cast<const void *>(&TracedAllocate),
                                reinterpret_cast<const void *>(&TracedReAllocate),
                                reinterpret_cast<const void *>(&TracedFree)};
  const void *originals[3] = {};
  for (int i = 0; i < 3; ++i)
    if ((originals[i] = patches.Prepare(names[i], entries[i], hooks[i], error)) == nullptr) {
      undo();
      return false;
    }
  tracer.allocate = reinterpret_cast<AllocateFn>(const_cast<void *>(originals[0]));
  tracer.reallocate = reinterpret_cast<ReAllocateFn>(const_cast<void *>(originals[1]));
  tracer.free = reinterpret_cast<FreeFn>(const_cast<void *>(originals[2]));
  // The state says Running before the first hook can run.
  InterlockedExchange(&tracer.state, static_cast<LONG>(TState::Running));
  if (!patches.Apply(error)) {
    InterlockedExchange(&tracer.state, static_cast<LONG>(TState::None));
    undo();
    return false;
  }
  return true;
}

TAttachTracer RemoveTracer() noexcept {
  if (!TracerThere())
    return TAttachTracer::None;
  return Remove(false);
}

} // namespace kestrin_agent
