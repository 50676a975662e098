// AgentTracer: the allocation tracer a snapshot with stacks leaves in the
// process, and the one-run-at-a-time slot that runs and the tracer share.
//
// The tracer turns the entries of ntdll's RtlAllocateHeap, RtlReAllocateHeap
// and RtlFreeHeap to hooks of its own (AgentPatch.h): every allocation and
// reallocation of every heap, whichever module calls (HeapAlloc, malloc and
// operator new end there, and so do ntdll's own), records its block with
// the call stack of its caller (up to kAttachStackFrames frames, through
// kestrin_stackwalk.h); every free forgets its block (AgentTraceTable.h).
// Left out: the stack capture's own private heap, and the symbolizer's
// calls on the thread that names frames.
//
// The tracer holds a reference of its own on the agent, so the agent stays
// loaded after the snapshot's run has ended, and a thread of its own that
// removes it once no run has come for its time. Removal restores the
// entries, then waits until no thread is inside a hook, a trampoline or the
// agent's code (every other thread suspended while it looks) before it
// frees the tables and lets the agent go; a thread that stays inside (an
// allocation blocked for good) leaves the agent loaded with its memory,
// hooks off: the process is never left to run code that is gone.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "tools/attach/agent/AgentChannel.h"
#include "tools/attach/agent/AgentSupport.h"
#include "tools/attach/agent/AgentTraceTable.h"
#include "tools/attach/protocol/AttachProtocol.h"

namespace kestrin_agent {

// One run at a time in the process, the tracer's own removal included.
class TRunSlot {
public:
  TRunSlot() noexcept;
  ~TRunSlot();
  TRunSlot(const TRunSlot &) = delete;
  TRunSlot &operator=(const TRunSlot &) = delete;
  bool Taken() const noexcept { return taken_; }

private:
  bool taken_;
};

// Whether a tracer runs (or was removed but could not let go of the agent).
bool TracerThere() noexcept;
// A run has come: the tracer's time without a tool starts again.
void TracerToolCame() noexcept;

// Starts the tracer, with a reference of its own on the agent, for
// StacksFor seconds without a tool; the caller holds the run slot. False
// with the reason in Error (a tracer is there already; an entry the tracer
// cannot patch); nothing of it stays then.
bool StartTracer(std::uint32_t stacksFor, TAgentError &error) noexcept;

// Removes the tracer (the caller holds the run slot): Removed when nothing
// of it stays, Stranded when the agent had to stay loaded.
kestrin_attach::TAttachTracer RemoveTracer() noexcept;

// The process is ending (the agent's DLL_PROCESS_DETACH at exit, which comes
// after every other thread has been ended, and before the other modules'
// detach): from now on the hooks only pass each call on, since a thread
// ended inside one may have left one of the tracer's locks taken.
void TracerProcessEnds() noexcept;

// The stack capture's heap, which no log holds (null when no tracer runs).
HANDLE TracerHeap() noexcept;

// The tracer's tables while its hooks are on, else null.
TTraceTable *TracerTable() noexcept;

} // namespace kestrin_agent
