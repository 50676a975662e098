// Patching entry points with the other threads stopped (AgentPatch.h).
#include "tools/attach/agent/AgentPatch.h"

#include <tlhelp32.h>

#include <cstring>

#include "framework/Handles.h"

namespace kestrin_agent {

namespace {

constexpr unsigned kJumpLength = 5; // E9 and a 32-bit displacement
// A trampoline: the moved instructions (at most 15 bytes) and the jump back.
constexpr std::size_t kTrampolineRoom = 32;
// Tries at stopping the threads while one of them is in the bytes to patch.
constexpr int kStopTries = 200;

void WriteJump(std::uint8_t *at, const void *to) noexcept {
  const std::int32_t displacement = static_cast<std::int32_t>(
      reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(at + kJumpLength));
  at[0] = 0xE9;
  std::memcpy(at + 1, &displacement, sizeof(displacement));
}

} // namespace

unsigned MovableLength(const std::uint8_t *code) noexcept {
  const std::uint8_t op = code[0], modrm = code[1];
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  // The length of a memory operand without a displacement of 32 bits
  // (register, [reg], [reg+disp8], with or without SIB); 0 for others.
  const auto operand = [&]() -> unsigned {
    if (mod == 3)
      return 1;
    if (mod == 0 && rm == 5)
      return 0; // an absolute address: movable, but not seen in prologues
    const unsigned sib = rm == 4 ? 1 : 0;
    if (mod == 0)
      return sib != 0 && (code[2] & 7) == 5 ? 0 : 1 + sib;
    return mod == 1 ? 2 + sib : 5 + sib;
  };
  switch (op) {
  case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
  case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
  case 0x90:
    return 1; // push, pop, nop
  case 0x6A:
    return 2; // push imm8
  case 0x68:
    return 5; // push imm32
  case 0x89: case 0x8B: case 0x31: case 0x33: case 0x29: case 0x2B: case 0x85: case 0x8D: {
    const unsigned length = operand(); // mov, xor, sub, test, lea
    return length == 0 ? 0 : 1 + length;
  }
  case 0x83: {
    const unsigned length = operand(); // and/sub/add r/m, imm8
    return length == 0 ? 0 : 2 + length;
  }
  case 0x81: {
    const unsigned length = operand();
    return length == 0 ? 0 : 5 + length;
  }
  case 0xFF: {
    const unsigned length = ((modrm >> 3) & 7) == 6 ? operand() : 0; // push r/m
    return length == 0 ? 0 : 1 + length;
  }
  default:
    return 0;
  }
}

// --- the other threads ------------------------------------------------------------

bool TStoppedThreads::Stop() noexcept {
  Resume();
  ids_.Clear();
  {
    const kestrin::TKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (snapshot.Get() == INVALID_HANDLE_VALUE || snapshot.Empty())
      return false;
    THREADENTRY32 thread = {};
    thread.dwSize = sizeof(thread);
    const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
    for (BOOL more = Thread32First(snapshot.Get(), &thread); more;
         more = Thread32Next(snapshot.Get(), &thread))
      if (thread.th32OwnerProcessID == process && thread.th32ThreadID != self &&
          !ids_.Add(thread.th32ThreadID))
        return false;
  }
  if (!threads_.Reserve(ids_.Count() + 1) || !next_.Reserve(ids_.Count() + 1))
    return false;
  // From here on nothing may take a lock another thread could hold: no
  // heap, no loader. The handles' array was reserved above.
  for (std::size_t i = 0; i < ids_.Count(); ++i) {
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                         THREAD_QUERY_INFORMATION,
                                     FALSE, ids_[i]);
    if (thread == nullptr) {
      if (GetLastError() == ERROR_INVALID_PARAMETER)
        continue; // it has ended
      Resume();
      return false;
    }
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
      CloseHandle(thread);
      if (ended)
        continue;
      Resume();
      return false;
    }
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    threads_.Add(thread);
    if (!GetThreadContext(thread, &context)) {
      Resume();
      return false;
    }
    next_.Add(context.Eip);
  }
  return true;
}

void TStoppedThreads::Resume() noexcept {
  for (std::size_t i = 0; i < threads_.Count(); ++i) {
    ResumeThread(threads_[i]);
    CloseHandle(threads_[i]);
  }
  threads_.Clear();
  next_.Clear();
}

bool TStoppedThreads::AnyIn(const TCodeRange *ranges, std::size_t count) const noexcept {
  for (std::size_t i = 0; i < next_.Count(); ++i)
    for (std::size_t r = 0; r < count; ++r)
      if (next_[i] >= ranges[r].begin && next_[i] < ranges[r].end)
        return true;
  return false;
}

// --- the patches ------------------------------------------------------------------

const void *TPatchSet::Prepare(const char *name, void *entry, const void *hook,
                               TAgentError &error) noexcept {
  if (count_ == kMost || applied_) {
    error.Set("the tracer's patches are full");
    return nullptr;
  }
  if (pages_ == nullptr) {
    pages_ = static_cast<std::uint8_t *>(
        VirtualAlloc(nullptr, kMost * kTrampolineRoom, MEM_COMMIT | MEM_RESERVE,
                     PAGE_EXECUTE_READWRITE));
    if (pages_ == nullptr) {
      error.Set("the agent is out of memory", GetLastError());
      return nullptr;
    }
  }
  TEntryPatch &patch = patches_[count_];
  patch.name = name;
  patch.entry = static_cast<std::uint8_t *>(entry);
  patch.hook = hook;
  patch.trampoline = pages_ + count_ * kTrampolineRoom;
  unsigned length = 0;
  while (length < kJumpLength) {
    const unsigned step = MovableLength(patch.entry + length);
    if (step == 0) {
      error.SetAbout("the entry of ", name,
                     " begins with an instruction the tracer cannot move (is another tool's "
                     "patch there?)",
                     0);
      return nullptr;
    }
    length += step;
  }
  patch.length = length;
  std::memcpy(patch.saved, patch.entry, length);
  std::memcpy(patch.trampoline, patch.entry, length);
  WriteJump(patch.trampoline + length, patch.entry + length);
  ++count_;
  return patch.trampoline;
}

bool TPatchSet::Unprotect() noexcept {
  for (std::size_t i = 0; i < count_; ++i)
    if (!VirtualProtect(patches_[i].entry, patches_[i].length, PAGE_EXECUTE_READWRITE,
                        &patches_[i].protection)) {
      while (i-- > 0)
        VirtualProtect(patches_[i].entry, patches_[i].length, patches_[i].protection,
                       &patches_[i].protection);
      return false;
    }
  return true;
}

void TPatchSet::Reprotect() noexcept {
  for (std::size_t i = count_; i-- > 0;) {
    DWORD old = 0;
    VirtualProtect(patches_[i].entry, patches_[i].length, patches_[i].protection, &old);
  }
}

bool TPatchSet::Apply(TAgentError &error) noexcept {
  if (count_ == 0 || applied_)
    return applied_;
  DWORD old = 0;
  if (!VirtualProtect(pages_, kMost * kTrampolineRoom, PAGE_EXECUTE_READ, &old) || !Unprotect()) {
    error.Set("cannot change the protection of the code to patch", GetLastError());
    return false;
  }
  // A thread may stand inside the first instructions of an entry (past its
  // first byte): the patch waits until none does.
  TCodeRange inside[kMost];
  for (std::size_t i = 0; i < count_; ++i)
    inside[i] = {reinterpret_cast<std::uintptr_t>(patches_[i].entry) + 1,
                 reinterpret_cast<std::uintptr_t>(patches_[i].entry) + patches_[i].length};
  TStoppedThreads stopped;
  bool ready = false;
  for (int attempt = 0; attempt < kStopTries && !ready; ++attempt) {
    ready = stopped.Stop() && !stopped.AnyIn(inside, count_);
    if (!ready) {
      stopped.Resume();
      Sleep(1);
    }
  }
  if (!ready) {
    Reprotect();
    error.Set("cannot stop the process's threads outside the functions to patch");
    return false;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    TEntryPatch &patch = patches_[i];
    WriteJump(patch.entry, patch.hook);
    std::memset(patch.entry + kJumpLength, 0xCC, patch.length - kJumpLength);
    FlushInstructionCache(GetCurrentProcess(), patch.entry, patch.length);
  }
  stopped.Resume();
  applied_ = true;
  Reprotect();
  return true;
}

bool TPatchSet::Restore() noexcept {
  if (!applied_)
    return true;
  if (!Unprotect())
    return false;
  // While the entries hold the jumps, no thread runs their other bytes: any
  // moment will do.
  TStoppedThreads stopped;
  if (!stopped.Stop()) {
    Reprotect();
    return false;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    std::memcpy(patches_[i].entry, patches_[i].saved, patches_[i].length);
    FlushInstructionCache(GetCurrentProcess(), patches_[i].entry, patches_[i].length);
  }
  stopped.Resume();
  applied_ = false;
  Reprotect();
  return true;
}

void TPatchSet::Release() noexcept {
  if (applied_)
    return;
  GivePages(pages_);
  pages_ = nullptr;
  count_ = 0;
}

TCodeRange TPatchSet::Pages() const noexcept {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(pages_);
  return {begin, begin + kMost * kTrampolineRoom};
}

} // namespace kestrin_agent
