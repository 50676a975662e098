// AgentPatch: the entry points of system functions turned to the agent's
// hooks, and turned back. A patch replaces a function's first instructions
// by a jump to the hook and copies them into a trampoline (pages of the
// agent's own) that runs them and jumps back after them: the hook calls the
// function's old self through the trampoline.
//
// Every change of code happens with every other thread of the process
// suspended and none of them in the bytes being changed, so no thread runs a
// half-written instruction. Nothing that takes a lock runs while they are
// suspended: the list of threads is taken before, the code's protection is
// changed before and after.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "tools/attach/agent/AgentSupport.h"

namespace kestrin_agent {

// A range of code addresses [Begin, End) that no thread may be in.
struct TCodeRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};

// Every other thread of the process, suspended for as long as it lives.
class TStoppedThreads {
public:
  TStoppedThreads() noexcept = default;
  ~TStoppedThreads() { Resume(); }
  TStoppedThreads(const TStoppedThreads &) = delete;
  TStoppedThreads &operator=(const TStoppedThreads &) = delete;

  // Suspends every thread of the process but the caller; false (nothing
  // suspended) when one cannot be suspended or its registers read.
  bool Stop() noexcept;
  void Resume() noexcept;
  // Whether a suspended thread's next instruction lies in one of Ranges.
  bool AnyIn(const TCodeRange *ranges, std::size_t count) const noexcept;

private:
  TAgentArray<DWORD> ids_;
  TAgentArray<HANDLE> threads_;
  TAgentArray<std::uintptr_t> next_; // each thread's instruction pointer
};

// One function's entry turned to a hook.
struct TEntryPatch {
  const char *name;           // for the texts
  std::uint8_t *entry;        // the function
  const void *hook;
  std::uint8_t *trampoline;   // in TPatchSet's pages
  std::uint8_t saved[16];     // the entry's bytes before the patch
  unsigned length;            // how many of them the patch covers (at least 5)
  DWORD protection;           // the entry's page protection, while it is changed
};

// The patches of one tracer: set together, removed together. A static
// object of the agent (which has no start-up code to run constructors or
// destructors): all zero to begin with, Release gives its pages back.
class TPatchSet {
public:
  static constexpr std::size_t kMost = 4;

  // Prepares a patch of Entry (the function Name of module Module) to Hook:
  // decodes its first instructions and fills its trampoline. Returns the
  // trampoline (the function's old self), or null with the reason in Error
  // (an entry that begins with an instruction the agent does not move: a
  // jump, as another tool's patch leaves, or a relative call).
  const void *Prepare(const char *name, void *entry, const void *hook, TAgentError &error) noexcept;
  // Writes every prepared patch at once; false with the reason in Error
  // (nothing changed then).
  bool Apply(TAgentError &error) noexcept;
  // Writes every entry back as it was. False when the threads could not be
  // suspended (nothing changed then; try again).
  bool Restore() noexcept;
  // The trampolines' pages, which no thread may be in when they are freed.
  TCodeRange Pages() const noexcept;
  bool Applied() const noexcept { return applied_; }
  // Forgets every patch (restored) and gives the trampolines' pages back;
  // no thread may be in them.
  void Release() noexcept;

private:
  // Makes the entries writable, keeping each one's protection; Reprotect
  // gives it back.
  bool Unprotect() noexcept;
  void Reprotect() noexcept;

  TEntryPatch patches_[kMost] = {};
  std::size_t count_ = 0;
  std::uint8_t *pages_ = nullptr;
  bool applied_ = false;
};

// The length of the instruction at Code when it is one a patch can move
// unchanged (no operand relative to where it lies), else 0.
unsigned MovableLength(const std::uint8_t *code) noexcept;

} // namespace kestrin_agent
