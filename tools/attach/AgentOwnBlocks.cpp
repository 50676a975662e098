// Finding the agent's own records among the walked blocks (AgentOwnBlocks.h).
#include "tools/attach/AgentOwnBlocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestrin_agent {

namespace {

// 32-bit offsets in the loader's module entry (LDR_DATA_TABLE_ENTRY), its
// dependency node (LDR_DDAG_NODE) and the thread environment block.
constexpr std::uint32_t kEntryFullName = 0x28;  // FullDllName.Buffer
constexpr std::uint32_t kEntryBaseName = 0x30;  // BaseDllName.Buffer
constexpr std::uint32_t kEntryDdagNode = 0x50;  // DdagNode
constexpr std::uint32_t kNodeDependencies = 0x14; // Dependencies.Tail
constexpr std::uint32_t kTebTlsPointer = 0x2C;  // ThreadLocalStoragePointer
constexpr std::uint32_t kTebFlsData = 0xFB4;    // FlsData
// Bounds the walk should the links never lead back to the tail.
constexpr int kMaxLinks = 256; // dependency links followed at most

class TOwnAddresses {
public:
  // Zero is what the lookups below return for nothing found, so callers can pass their results
  // unchecked. Addresses beyond kMax are dropped, and their blocks then stay in the list.
  void Add(std::uint32_t address) noexcept {
    if (address != 0 && count_ < kMax)
      addresses_[count_++] = address;
  }
  bool Hits(const TBlock &block) const noexcept {
    for (int i = 0; i < count_; ++i)
      if (addresses_[i] - block.Address < (block.Size == 0 ? 1 : block.Size))
        return true;
    return false;
  }

private:
  static constexpr int kMax = 512;
  std::uint32_t addresses_[kMax] = {};
  int count_ = 0;
};

// The walked block that holds Address, or null.
const TBlock *BlockAt(const TAgentArray<TBlock> &blocks, std::uint32_t address) noexcept {
  // Needs a list that is not empty and is sorted by address; RemoveOwnBlocks sees to both.
  const TBlock *begin = &blocks[0];
  const TBlock *end = begin + blocks.Count();
  const TBlock *after = std::upper_bound(
      begin, end, address, [](std::uint32_t a, const TBlock &b) { return a < b.Address; });
  if (after == begin)
    return nullptr;
  // The last block starting at or below the address is the only candidate; the address may still
  // lie in the gap behind it.
  const TBlock *block = after - 1;
  return address - block->Address < block->Size ? block : nullptr;
}

// The word at Address + Offset when it lies inside a walked block, else 0.
std::uint32_t WordIn(const TAgentArray<TBlock> &blocks, std::uint32_t address,
                     std::uint32_t offset) noexcept {
  const TBlock *block = BlockAt(blocks, address);
  // All four bytes must lie in the block: in one of 0x50 bytes, offset 0x4C can be read from its
  // start, but 0x50 gives 0.
  if (block == nullptr || address + offset + 4 > block->Address + block->Size)
    return 0;
  std::uint32_t word = 0;
  std::memcpy(&word, reinterpret_cast<const void *>(static_cast<UINT_PTR>(address + offset)), 4);
  return word;
}

using FindEntryFn = LONG(NTAPI *)(void *, void **);
using QueryThreadFn = LONG(NTAPI *)(HANDLE, int, void *, ULONG, ULONG *);

FARPROC NtdllFunction(const char *name) noexcept {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), name);
}

// The calling thread's environment block, from its basic information.
const char *CurrentTeb() noexcept {
  struct {
    LONG ExitStatus;
    void *TebBaseAddress;
    void *ClientId[2];
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
  } basic = {};
  const auto query =
      reinterpret_cast<QueryThreadFn>(reinterpret_cast<void *>(NtdllFunction("NtQueryInformationThread")));
  // A negative status means failure. The caller then gets null, which TebWord turns into 0.
  if (query == nullptr || query(GetCurrentThread(), 0, &basic, sizeof(basic), nullptr) < 0)
    return nullptr;
  return static_cast<const char *>(basic.TebBaseAddress);
}

std::uint32_t TebWord(const char *teb, std::uint32_t offset) noexcept {
  std::uint32_t word = 0;
  // Read directly, since WordIn would return 0 for an environment block that lies in no walked
  // block.
  if (teb != nullptr)
    std::memcpy(&word, teb + offset, 4);
  return word;
}

void AddModuleRecords(HMODULE module, const TAgentArray<TBlock> &blocks,
                      TOwnAddresses &own) noexcept {
  const auto find = reinterpret_cast<FindEntryFn>(
      reinterpret_cast<void *>(NtdllFunction("LdrFindEntryForAddress")));
  void *found = nullptr;
  if (find == nullptr || find(module, &found) < 0 || found == nullptr)
    return;
  const auto entry = static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(found));
  if (BlockAt(blocks, entry) == nullptr) // not on a heap: nothing of it to leave out
    return;
  own.Add(entry);
  own.Add(WordIn(blocks, entry, kEntryFullName));
  own.Add(WordIn(blocks, entry, kEntryBaseName));
  // A missing node needs no test: 0 is ignored by Add, WordIn then finds no tail, and the loop
  // does not run.
  const std::uint32_t node = WordIn(blocks, entry, kEntryDdagNode);
  own.Add(node);
  // Dependencies: a circular list through each link's first word, Tail last.
  const std::uint32_t tail = WordIn(blocks, node, kNodeDependencies);
  std::uint32_t link = tail;
  // The walk begins behind the tail and adds it last: with tail C and links C to A to B to C, it
  // adds A, B, C. A link outside the walked blocks reads as 0 and ends it.
  for (int i = 0; link != 0 && i < kMaxLinks; ++i) {
    link = WordIn(blocks, link, 0);
    own.Add(link);
    if (link == tail)
      break;
  }
}

// Covers the calling thread only, so it must run on the thread whose records are to be left out.
void AddThreadRecords(const TAgentArray<TBlock> &blocks, TOwnAddresses &own) noexcept {
  const char *teb = CurrentTeb();
  const std::uint32_t tls = TebWord(teb, kTebTlsPointer);
  own.Add(tls);
  // Each word of the array's block is taken as a possible pointer: 16 bytes give four, and empty
  // slots are ignored.
  if (const TBlock *array = BlockAt(blocks, tls))
    for (std::uint32_t at = array->Address; at + 4 <= array->Address + array->Size; at += 4)
      own.Add(WordIn(blocks, at, 0));
  own.Add(TebWord(teb, kTebFlsData));
}

} // namespace

std::size_t RemoveOwnBlocks(HMODULE module, TAgentArray<TBlock> &blocks) noexcept {
  // BlockAt takes the address of the first element, so an empty list must not get that far.
  if (blocks.Count() == 0)
    return 0;
  TBlock *begin = blocks.Data();
  std::sort(begin, begin + blocks.Count(),
            [](const TBlock &a, const TBlock &b) { return a.Address < b.Address; });
  TOwnAddresses own;
  // Both collectors search the sorted list, so they must finish before remove_if starts moving its
  // elements.
  AddModuleRecords(module, blocks, own);
  AddThreadRecords(blocks, own);
  // Only list entries go, not the memory they describe. The remaining blocks keep their address
  // order at the front, and Truncate cuts off the rest: 12 hits among 1000 leave 988.
  TBlock *kept = std::remove_if(begin, begin + blocks.Count(),
                                [&own](const TBlock &block) { return own.Hits(block); });
  const std::size_t removed = static_cast<std::size_t>(begin + blocks.Count() - kept);
  blocks.Truncate(blocks.Count() - removed);
  return removed;
}

} // namespace kestrin_agent
