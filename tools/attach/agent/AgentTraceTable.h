// AgentTraceTable: what the allocation tracer remembers, in pages taken from
// the system once (never a heap of the process: the tracer sees every heap's
// calls, and its memory stands in no log).
//
//   stacks  each distinct call stack once (up to kAttachStackFrames return
//           addresses), found by its hash; an id is its index, and a stack
//           stays until the table is closed. Looked up without a lock (an
//           entry is complete before its index slot shows it), added under one.
//   blocks  block address -> stack id, for every block allocated since the
//           tracer began and not freed; 64 shards of linear probing, each
//           under a lock of its own, so that threads allocating at once
//           rarely wait on each other.
//
// Both are bounded (kMostStacks, kBlockSlots): an allocation that finds its
// table full is counted as unrecorded and the tracer goes on; its block has
// no stack then. Blocks of a heap destroyed whole keep their entries until
// the address is allocated again.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "tools/attach/protocol/AttachProtocol.h"

namespace kestrin_agent {

class TTraceTable {
public:
  static constexpr std::uint32_t kNoStack = 0xFFFFFFFFu;
  static constexpr std::uint32_t kMostStacks = 1u << 16;
  static constexpr std::uint32_t kShards = 64;
  static constexpr std::uint32_t kShardSlots = 1u << 15;
  // A shard takes no more than this many blocks, so that a probe stays short.
  static constexpr std::uint32_t kShardMost = kShardSlots / 4 * 3;

  struct TStack {
    std::uint32_t hash;
    std::uint32_t count;
    std::uint32_t frames[kestrin_attach::kAttachStackFrames];
  };

  // A static object of the agent: all zero until Open, given back by Close.
  // Takes the pages; false without memory.
  bool Open() noexcept;
  // Gives them back; no thread may use the table any more.
  void Close() noexcept;

  // The id of the stack of Count frames, added when new; kNoStack when the
  // table of stacks is full.
  std::uint32_t StackOf(void *const *frames, unsigned count) noexcept;
  // Remembers Block's stack (kNoStack counts as unrecorded), in place of an
  // entry the address had.
  void Remember(const void *block, std::uint32_t stack) noexcept;
  // Forgets Block; returns its stack id, kNoStack when it had none.
  std::uint32_t Forget(const void *block) noexcept;
  // Block's stack id, kNoStack when it has none.
  std::uint32_t Find(const void *block) noexcept;
  // The stack of an id that StackOf gave.
  const TStack &Stack(std::uint32_t id) const noexcept { return stacks_[id]; }
  std::uint32_t Unrecorded() const noexcept { return static_cast<std::uint32_t>(unrecorded_); }

private:
  struct TSlot {
    std::uint32_t block; // 0: empty
    std::uint32_t stack;
  };
  struct alignas(64) TShard {
    SRWLOCK lock;
    std::uint32_t count;
  };

  TSlot *ShardSlots(std::uint32_t shard) noexcept { return slots_ + shard * kShardSlots; }
  // Forget with the shard's lock held.
  std::uint32_t ForgetHeld(TSlot *slots, TShard &shard, std::uint32_t address,
                           std::uint32_t hash) noexcept;
  void CountUnrecorded() noexcept { InterlockedIncrement(&unrecorded_); }

  void *pages_ = nullptr;
  TStack *stacks_ = nullptr;
  volatile LONG *stackIndex_ = nullptr; // id + 1, 0: empty
  TSlot *slots_ = nullptr;
  TShard *shards_ = nullptr;
  SRWLOCK stackLock_ = {};
  std::uint32_t stackCount_ = 0;
  volatile LONG unrecorded_ = 0;
};

} // namespace kestrin_agent
