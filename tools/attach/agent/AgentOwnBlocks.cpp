// Finding the agent's own records among the walked blocks (AgentOwnBlocks.h).
#include "tools/attach/agent/AgentOwnBlocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestrin_agent {

namespace {

struct TBlock {
  ULONG_PTR Address;
  ULONG_PTR Size;
};
static_assert(sizeof(TBlock) == 2 * sizeof(ULONG_PTR), "a block is one pair");

// The walked blocks, sorted by address.
struct TBlocks {
  const TBlock *begin;
  const TBlock *end;
};

// 32-bit offsets in the loader's module entry (LDR_DATA_TABLE_ENTRY), its
// dependency node (LDR_DDAG_NODE: Modules, ServiceTagList, LoadCount,
// LoadWhileUnloadingCount, LowestLink, then Dependencies) and the thread
// environment block.
constexpr std::uint32_t kEntryFullName = 0x28;    // FullDllName.Buffer
constexpr std::uint32_t kEntryBaseName = 0x30;    // BaseDllName.Buffer
constexpr std::uint32_t kEntryDdagNode = 0x50;    // DdagNode
constexpr std::uint32_t kNodeDependencies = 0x18; // Dependencies.Tail
constexpr std::uint32_t kTebTlsPointer = 0x2C;    // ThreadLocalStoragePointer
constexpr std::uint32_t kTebFlsData = 0xFB4;      // FlsData
constexpr int kMaxLinks = 256;                    // dependency links followed at most

class TOwnAddresses {
public:
  void Add(ULONG_PTR address) noexcept {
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
  ULONG_PTR addresses_[kMax] = {};
  int count_ = 0;
};

// The walked block that holds Address, or null.
const TBlock *BlockAt(const TBlocks &blocks, ULONG_PTR address) noexcept {
  const TBlock *after =
      std::upper_bound(blocks.begin, blocks.end, address,
                       [](ULONG_PTR a, const TBlock &b) { return a < b.Address; });
  if (after == blocks.begin)
    return nullptr;
  const TBlock *block = after - 1;
  return address - block->Address < block->Size ? block : nullptr;
}

// The word at Address + Offset when it lies inside a walked block, else 0.
ULONG_PTR WordIn(const TBlocks &blocks, ULONG_PTR address, ULONG_PTR offset) noexcept {
  const TBlock *block = BlockAt(blocks, address);
  if (block == nullptr || address + offset + sizeof(ULONG_PTR) > block->Address + block->Size)
    return 0;
  ULONG_PTR word = 0;
  std::memcpy(&word, reinterpret_cast<const void *>(address + offset), sizeof(word));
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
  const auto query = reinterpret_cast<QueryThreadFn>(
      reinterpret_cast<void *>(NtdllFunction("NtQueryInformationThread")));
  if (query == nullptr || query(GetCurrentThread(), 0, &basic, sizeof(basic), nullptr) < 0)
    return nullptr;
  return static_cast<const char *>(basic.TebBaseAddress);
}

ULONG_PTR TebWord(const char *teb, std::uint32_t offset) noexcept {
  ULONG_PTR word = 0;
  if (teb != nullptr)
    std::memcpy(&word, teb + offset, sizeof(word));
  return word;
}

void AddModuleRecords(HMODULE module, const TBlocks &blocks, TOwnAddresses &own) noexcept {
  const auto find = reinterpret_cast<FindEntryFn>(
      reinterpret_cast<void *>(NtdllFunction("LdrFindEntryForAddress")));
  void *found = nullptr;
  if (find == nullptr || find(module, &found) < 0 || found == nullptr)
    return;
  const auto entry = reinterpret_cast<ULONG_PTR>(found);
  if (BlockAt(blocks, entry) == nullptr) // not on a heap: nothing of it to leave out
    return;
  own.Add(entry);
  own.Add(WordIn(blocks, entry, kEntryFullName));
  own.Add(WordIn(blocks, entry, kEntryBaseName));
  const ULONG_PTR node = WordIn(blocks, entry, kEntryDdagNode);
  own.Add(node);
  // Dependencies: a circular list through each link's first word, Tail last.
  const ULONG_PTR tail = WordIn(blocks, node, kNodeDependencies);
  ULONG_PTR link = tail;
  for (int i = 0; link != 0 && i < kMaxLinks; ++i) {
    link = WordIn(blocks, link, 0);
    own.Add(link);
    if (link == tail)
      break;
  }
}

void AddThreadRecords(const TBlocks &blocks, TOwnAddresses &own) noexcept {
  const char *teb = CurrentTeb();
  const ULONG_PTR tls = TebWord(teb, kTebTlsPointer);
  own.Add(tls);
  if (const TBlock *array = BlockAt(blocks, tls))
    for (ULONG_PTR at = array->Address; at + sizeof(ULONG_PTR) <= array->Address + array->Size;
         at += sizeof(ULONG_PTR))
      own.Add(WordIn(blocks, at, 0));
  own.Add(TebWord(teb, kTebFlsData));
}

} // namespace

std::size_t KeepForeignBlocks(HMODULE module, ULONG_PTR *pairs, std::size_t count) noexcept {
  TBlock *begin = reinterpret_cast<TBlock *>(pairs);
  TBlock *end = begin + count;
  std::sort(begin, end, [](const TBlock &a, const TBlock &b) { return a.Address < b.Address; });
  const TBlocks blocks = {begin, end};
  TOwnAddresses own;
  if (count != 0) {
    AddModuleRecords(module, blocks, own);
    AddThreadRecords(blocks, own);
  }
  // The records are gathered before anything moves: the lookups need the
  // order. The removal keeps the others in that order and allocates nothing.
  TBlock *kept =
      std::remove_if(begin, end, [&own](const TBlock &block) { return own.Hits(block); });
  return static_cast<std::size_t>(kept - begin);
}

} // namespace kestrin_agent
