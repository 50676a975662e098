// AgentBlockHeaps: which heap each block of the agent's walk lies in, so
// that the tool can say where the leaks of a comparison are. The heap-log
// writer reports each heap's end as it walks (its progress) and hands over
// the blocks in walk order (its filter), before anything reorders them; the
// table keeps (address, heap) for each, sorted by address, in pages of its
// own. Each leak line the library reports is then looked up by its address,
// and the answers go to the tool after the report's lines, with what each
// leaked block holds (the kit's annotation, kestrin_leaknotes.h, made here
// in the process with the size from the walk) and the names of the heaps.
// The table stays in walk order: a heap's walk gives its blocks in a few
// ascending runs (one per region of the heap), and a leak is looked up in
// each run; only a walk of very many runs is sorted whole.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "tools/attach/agent/AgentChannel.h"
#include "tools/attach/agent/AgentSupport.h"
#include "tools/attach/protocol/AttachProtocol.h"

namespace kestrin_agent {

class TBlockHeaps {
public:
  // The heaps about to be walked, in walk order (they must stay valid).
  void Start(const HANDLE *heaps, std::size_t count) noexcept;
  // The writer's progress after a heap: Blocks walked so far.
  void HeapWalked(std::size_t blocks) noexcept;
  // The writer's filter's view of the walk: Count (address, size) pairs in
  // walk order. False when memory is out (the table is then empty).
  bool Take(const ULONG_PTR *pairs, std::size_t count) noexcept;
  // A line of the report: when it is a leak line (eight hexadecimal digits
  // and a tab), its block's heap is noted for Send.
  void Note(const char *text, int length) noexcept;
  // Sends what Note found; false when the tool is gone.
  bool Send(TAgentChannel &channel) noexcept;
  // Looks at each block Note found and sends its annotation, then the names
  // of the walked heaps that have one; false when the tool is gone or
  // memory is out.
  bool SendNotes(TAgentChannel &channel) const noexcept;
  // What Note found, in the report's order.
  const kestrin_attach::TAttachBlockHeap *Noted() const noexcept { return noted_.Data(); }
  std::size_t NotedCount() const noexcept { return noted_.Count(); }

private:
  const HANDLE *heaps_ = nullptr;
  std::size_t heapCount_ = 0;
  struct TBlock {
    std::uint32_t address, heap, size;
  };
  // The run of the table's blocks that holds Address, or null.
  const TBlock *Find(std::uint32_t address) const noexcept;

  TAgentArray<std::size_t> ends_; // blocks walked after each heap
  TAgentArray<TBlock> table_;
  TAgentArray<std::size_t> runs_; // where each ascending run of table_ starts
  TAgentArray<kestrin_attach::TAttachBlockHeap> noted_;
  TAgentArray<std::uint32_t> notedSizes_; // the size of each of noted_
};

} // namespace kestrin_agent
