// The heap of each walked block, and of each leak line (AgentBlockHeaps.h).
#include "tools/attach/agent/AgentBlockHeaps.h"

#include <algorithm>
#include <cstdint>

#include "kestrin_hexkey.h"

namespace kestrin_agent {

using kestrin_attach::TAttachBlockHeap;
using kestrin_attach::TAttachKind;

void TBlockHeaps::Start(const HANDLE *heaps, std::size_t count) noexcept {
  heaps_ = heaps;
  heapCount_ = count;
  ends_.Clear();
  table_.Clear();
  noted_.Clear();
}

void TBlockHeaps::HeapWalked(std::size_t blocks) noexcept { ends_.Add(blocks); }

bool TBlockHeaps::Take(const ULONG_PTR *pairs, std::size_t count) noexcept {
  table_.Clear();
  if (!table_.Reserve(count))
    return false;
  std::size_t heap = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (heap < ends_.Count() && i >= ends_[heap])
      ++heap;
    const HANDLE handle = heap < heapCount_ ? heaps_[heap] : nullptr;
    table_.Add({static_cast<std::uint32_t>(pairs[2 * i]),
                static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(handle))});
  }
  std::sort(
      table_.Data(), table_.Data() + table_.Count(),
      [](const TAttachBlockHeap &a, const TAttachBlockHeap &b) { return a.Address < b.Address; });
  return true;
}

void TBlockHeaps::Note(const char *text, int length) noexcept {
  if (length < 9 || text[8] != '\t')
    return;
  DWORD address = 0;
  if (!KestrinParseHexKey(text, &address))
    return;
  const TAttachBlockHeap *begin = table_.Data(), *end = begin + table_.Count();
  const TAttachBlockHeap *found =
      std::lower_bound(begin, end, address, [](const TAttachBlockHeap &entry, std::uint32_t a) {
        return entry.Address < a;
      });
  if (found != end && found->Address == address)
    noted_.Add(*found);
}

bool TBlockHeaps::Send(TAgentChannel &channel) noexcept {
  constexpr std::size_t kPerMessage =
      (kestrin_attach::kMaxAttachMessage - sizeof(kestrin_attach::TAttachMessage)) /
      sizeof(TAttachBlockHeap);
  for (std::size_t at = 0; at < noted_.Count(); at += kPerMessage) {
    const std::size_t count = std::min(kPerMessage, noted_.Count() - at);
    if (!channel.Send(TAttachKind::BlockHeaps, noted_.Data() + at,
                      static_cast<std::uint32_t>(count * sizeof(TAttachBlockHeap))))
      return false;
  }
  return true;
}

} // namespace kestrin_agent
