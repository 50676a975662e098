// RemoteAgent: the tool's hold on the process being checked, and the agent
// it loads there. TTargetProcess opens the process with the rights the run
// needs and refuses what the agent cannot work in; TRemoteAgent loads
// KestrinAgent.dll into it (LoadLibraryA on a thread of the target) and
// starts the run's thread, which from then on owns the agent's reference
// and unloads it when done.
//
// Every failure is a TAttachError: the text says what, in the process's code
// page, with the system's own words where a call failed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/Handles.h"
#include "tools/attach/protocol/AttachProtocol.h"

namespace kestrin_attach {

class TAttachError : public std::runtime_error {
public:
  explicit TAttachError(const std::string &text) : std::runtime_error(text) {}
};

// Text, then ": " and the system's text for Code (no line end).
std::string WithSystemText(const std::string &text, DWORD code);
[[noreturn]] void RaiseAttachError(const std::string &text, DWORD code = 0);

class TTargetProcess {
public:
  // Opens process Id: raises "no process with id N", "access to process N is
  // denied", "only 32-bit processes" and the like.
  explicit TTargetProcess(DWORD id);

  DWORD Id() const noexcept { return id_; }
  HANDLE Handle() const noexcept { return handle_.Get(); }
  std::uint64_t StartTime() const noexcept { return startTime_; }
  // Raises "process N has ended" when it has.
  void CheckRunning() const;
  bool Ended() const noexcept;
  // Raises Text with the system's words for Code, or "process N has ended"
  // when that is why the call failed: a process being ended refuses what is
  // asked of it (access denied) a moment before it counts as ended, so a
  // failure waits for that moment briefly first.
  [[noreturn]] void RaiseFailure(const std::string &text, DWORD code) const;

private:
  DWORD id_;
  kestrin::TKernelHandle handle_;
  std::uint64_t startTime_ = 0;
};

// One run at a time per process, across every KestrinAttach of the machine,
// decided before anything touches the target: a run refused there would
// otherwise start threads in it while the other walks its heaps, and the
// blocks those threads allocate would stand in that run's log. The lock is a
// mutex named after the process's id and start time, held until the run is
// done; a tool that dies lets it go. Raises "another KestrinAttach run is
// working in process N" when another tool holds it, and refuses the run as
// well where the mutex cannot be made or opened (the name taken by another
// kind of object, or refused to this user): another program of the same
// user can take the name, and then keeps every run off that process.
class TRunLock {
public:
  explicit TRunLock(const TTargetProcess &target);
  ~TRunLock();
  TRunLock(const TRunLock &) = delete;
  TRunLock &operator=(const TRunLock &) = delete;

private:
  kestrin::TKernelHandle mutex_;
  bool held_ = false;
};

// Waits at most this long for the run's thread to end after its answer, and
// for the agent to be unloaded when no run was started.
constexpr DWORD kStepTimeout = 30000;

class TRemoteAgent {
public:
  // Loads AgentFile (a full name) into Target. Raises when the file is
  // missing, the load fails, or the target does not load it within Timeout ms.
  TRemoteAgent(const TTargetProcess &target, const std::string &agentFile, DWORD timeout);
  // Unloads the agent again unless a run was started (the run does it then).
  ~TRemoteAgent();
  TRemoteAgent(const TRemoteAgent &) = delete;
  TRemoteAgent &operator=(const TRemoteAgent &) = delete;

  // Gives Pipe (a handle of this process) to the target and starts the run's
  // thread there with it and Request; the local handle is closed either way.
  // Raises when the thread cannot be started (nothing of the run then stays
  // in the target but the agent, which the destructor unloads).
  void StartRun(kestrin::TKernelHandle pipe, const TAttachRequest &request);
  // The run's thread, once started.
  HANDLE RunThread() const noexcept { return runThread_ ? runThread_->Get() : nullptr; }

private:
  void CloseInTarget(HANDLE handle) noexcept;

  const TTargetProcess &target_;
  std::string agentFile_;
  std::uint32_t module_ = 0; // the agent's base in the target
  std::optional<kestrin::TKernelHandle> runThread_;
};

} // namespace kestrin_attach
