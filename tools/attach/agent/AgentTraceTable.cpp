// The tracer's bounded tables of stacks and blocks (AgentTraceTable.h).
#include "tools/attach/agent/AgentTraceTable.h"

#include <cstring>

#include "tools/attach/agent/AgentSupport.h"

namespace kestrin_agent {

namespace {

constexpr std::uint32_t kStackIndexSlots = 2 * TTraceTable::kMostStacks;

// Blocks are 8-byte aligned: the low bits say nothing.
inline std::uint32_t BlockHash(std::uint32_t block) noexcept { return (block >> 3) * 0x9E3779B1u; }
inline std::uint32_t ShardOf(std::uint32_t hash) noexcept { return hash >> 26; }
inline std::uint32_t HomeOf(std::uint32_t hash) noexcept {
  return (hash >> 8) & (TTraceTable::kShardSlots - 1);
}

std::uint32_t StackHash(void *const *frames, unsigned count) noexcept {
  std::uint32_t hash = 2166136261u ^ count;
  for (unsigned i = 0; i < count; ++i)
    hash = (hash ^ static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(frames[i]))) *
           16777619u;
  return hash;
}

bool SameStack(const TTraceTable::TStack &stack, std::uint32_t hash, void *const *frames,
               unsigned count) noexcept {
  if (stack.hash != hash || stack.count != count)
    return false;
  for (unsigned i = 0; i < count; ++i)
    if (stack.frames[i] != static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(frames[i])))
      return false;
  return true;
}

class TExclusive {
public:
  explicit TExclusive(SRWLOCK &lock) noexcept : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~TExclusive() { ReleaseSRWLockExclusive(&lock_); }
  TExclusive(const TExclusive &) = delete;
  TExclusive &operator=(const TExclusive &) = delete;

private:
  SRWLOCK &lock_;
};

} // namespace

bool TTraceTable::Open() noexcept {
  if (pages_ != nullptr)
    return true;
  const std::size_t stackBytes = sizeof(TStack) * kMostStacks;
  const std::size_t indexBytes = sizeof(LONG) * kStackIndexSlots;
  const std::size_t slotBytes = sizeof(TSlot) * kShards * kShardSlots;
  const std::size_t shardBytes = sizeof(TShard) * kShards;
  auto *pages = static_cast<std::uint8_t *>(TakePages(stackBytes + indexBytes + slotBytes + shardBytes));
  if (pages == nullptr)
    return false;
  pages_ = pages;
  stacks_ = reinterpret_cast<TStack *>(pages);
  stackIndex_ = reinterpret_cast<volatile LONG *>(pages + stackBytes);
  slots_ = reinterpret_cast<TSlot *>(pages + stackBytes + indexBytes);
  shards_ = reinterpret_cast<TShard *>(pages + stackBytes + indexBytes + slotBytes);
  for (std::uint32_t i = 0; i < kShards; ++i)
    InitializeSRWLock(&shards_[i].lock);
  InitializeSRWLock(&stackLock_);
  stackCount_ = 0;
  unrecorded_ = 0;
  return true;
}

void TTraceTable::Close() noexcept {
  GivePages(pages_);
  pages_ = nullptr;
  stacks_ = nullptr;
  stackIndex_ = nullptr;
  slots_ = nullptr;
  shards_ = nullptr;
}

std::uint32_t TTraceTable::StackOf(void *const *frames, unsigned count) noexcept {
  if (count > kestrin_attach::kAttachStackFrames)
    count = kestrin_attach::kAttachStackFrames;
  const std::uint32_t hash = StackHash(frames, count);
  const auto probe = [&](std::uint32_t &at) -> std::uint32_t {
    for (at = hash & (kStackIndexSlots - 1);; at = (at + 1) & (kStackIndexSlots - 1)) {
      const LONG shown = stackIndex_[at];
      if (shown == 0)
        return kNoStack;
      const std::uint32_t id = static_cast<std::uint32_t>(shown) - 1;
      if (SameStack(stacks_[id], hash, frames, count))
        return id;
    }
  };
  std::uint32_t at = 0;
  std::uint32_t id = probe(at);
  if (id != kNoStack)
    return id;
  const TExclusive hold(stackLock_);
  id = probe(at); // another thread may have added it meanwhile
  if (id != kNoStack)
    return id;
  if (stackCount_ == kMostStacks)
    return kNoStack;
  id = stackCount_++;
  TStack &stack = stacks_[id];
  stack.hash = hash;
  stack.count = count;
  for (unsigned i = 0; i < count; ++i)
    stack.frames[i] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(frames[i]));
  // The entry is whole before the slot shows it.
  InterlockedExchange(&stackIndex_[at], static_cast<LONG>(id + 1));
  return id;
}

void TTraceTable::Remember(const void *block, std::uint32_t stack) noexcept {
  const std::uint32_t address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
  if (address == 0)
    return;
  if (stack == kNoStack) {
    Forget(block);
    CountUnrecorded();
    return;
  }
  const std::uint32_t hash = BlockHash(address);
  TShard &shard = shards_[ShardOf(hash)];
  TSlot *slots = ShardSlots(ShardOf(hash));
  const TExclusive hold(shard.lock);
  std::uint32_t at = HomeOf(hash);
  for (; slots[at].block != 0; at = (at + 1) & (kShardSlots - 1))
    if (slots[at].block == address) {
      slots[at].stack = stack;
      return;
    }
  if (shard.count == kShardMost) {
    CountUnrecorded();
    return;
  }
  slots[at] = {address, stack};
  ++shard.count;
}

std::uint32_t TTraceTable::Forget(const void *block) noexcept {
  const std::uint32_t address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
  if (address == 0)
    return kNoStack;
  const std::uint32_t hash = BlockHash(address);
  TShard &shard = shards_[ShardOf(hash)];
  TSlot *slots = ShardSlots(ShardOf(hash));
  const TExclusive hold(shard.lock);
  return ForgetHeld(slots, shard, address, hash);
}

std::uint32_t TTraceTable::ForgetHeld(TSlot *slots, TShard &shard, std::uint32_t address,
                                      std::uint32_t hash) noexcept {
  std::uint32_t at = HomeOf(hash);
  for (; slots[at].block != address; at = (at + 1) & (kShardSlots - 1))
    if (slots[at].block == 0)
      return kNoStack;
  const std::uint32_t stack = slots[at].stack;
  // Backward shift: every later entry of the run that may move into the
  // hole does, so that no probe meets an empty slot before its entry.
  std::uint32_t hole = at;
  for (std::uint32_t next = (hole + 1) & (kShardSlots - 1); slots[next].block != 0;
       next = (next + 1) & (kShardSlots - 1)) {
    const std::uint32_t home = HomeOf(BlockHash(slots[next].block));
    const std::uint32_t fromHome = (next - home) & (kShardSlots - 1);
    const std::uint32_t fromHole = (next - hole) & (kShardSlots - 1);
    if (fromHome >= fromHole) {
      slots[hole] = slots[next];
      hole = next;
    }
  }
  slots[hole] = {0, 0};
  --shard.count;
  return stack;
}

std::uint32_t TTraceTable::Find(const void *block) noexcept {
  const std::uint32_t address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
  const std::uint32_t hash = BlockHash(address);
  TShard &shard = shards_[ShardOf(hash)];
  const TSlot *slots = ShardSlots(ShardOf(hash));
  if (address == 0)
    return kNoStack;
  AcquireSRWLockShared(&shard.lock);
  std::uint32_t stack = kNoStack;
  for (std::uint32_t at = HomeOf(hash); slots[at].block != 0; at = (at + 1) & (kShardSlots - 1))
    if (slots[at].block == address) {
      stack = slots[at].stack;
      break;
    }
  ReleaseSRWLockShared(&shard.lock);
  return stack;
}

} // namespace kestrin_agent
