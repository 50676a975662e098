// The heap of each walked block, and of each leak line (AgentBlockHeaps.h).
#include "tools/attach/agent/AgentBlockHeaps.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kestrin_heapnames.h"
#include "kestrin_hexkey.h"
#include "kestrin_leaknotes.h"

namespace kestrin_agent {

using kestrin_attach::TAttachBlockHeap;
using kestrin_attach::TAttachKind;

void TBlockHeaps::Start(const HANDLE *heaps, std::size_t count) noexcept {
  heaps_ = heaps;
  heapCount_ = count;
  ends_.Clear();
  table_.Clear();
  runs_.Clear();
  noted_.Clear();
  notedSizes_.Clear();
}

void TBlockHeaps::HeapWalked(std::size_t blocks) noexcept { ends_.Add(blocks); }

namespace {

// Beyond this many ascending runs the table is sorted whole: a lookup
// searches every run.
constexpr std::size_t kMostRuns = 64;

} // namespace

bool TBlockHeaps::Take(const ULONG_PTR *pairs, std::size_t count) noexcept {
  table_.Clear();
  runs_.Clear();
  if (!table_.Reserve(count))
    return false;
  std::size_t heap = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (heap < ends_.Count() && i >= ends_[heap])
      ++heap;
    const HANDLE handle = heap < heapCount_ ? heaps_[heap] : nullptr;
    table_.Add({static_cast<std::uint32_t>(pairs[2 * i]),
                static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(handle)),
                static_cast<std::uint32_t>(pairs[2 * i + 1])});
  }
  const TBlock *blocks = table_.Data();
  bool many = false;
  for (std::size_t i = 0; i < count && !many; ++i)
    if (i == 0 || blocks[i].address < blocks[i - 1].address) {
      if (runs_.Count() == kMostRuns || !runs_.Add(i))
        many = true;
    }
  if (many) {
    std::sort(table_.Data(), table_.Data() + table_.Count(),
              [](const TBlock &a, const TBlock &b) { return a.address < b.address; });
    runs_.Clear();
    if (!runs_.Add(0)) {
      table_.Clear();
      return false;
    }
  }
  return true;
}

const TBlockHeaps::TBlock *TBlockHeaps::Find(std::uint32_t address) const noexcept {
  for (std::size_t run = 0; run < runs_.Count(); ++run) {
    const TBlock *begin = table_.Data() + runs_[run];
    const TBlock *end =
        table_.Data() + (run + 1 < runs_.Count() ? runs_[run + 1] : table_.Count());
    const TBlock *found = std::lower_bound(
        begin, end, address, [](const TBlock &entry, std::uint32_t a) { return entry.address < a; });
    if (found != end && found->address == address)
      return found;
  }
  return nullptr;
}

void TBlockHeaps::Note(const char *text, int length) noexcept {
  if (length < 9 || text[8] != '\t')
    return;
  DWORD address = 0;
  if (!KestrinParseHexKey(text, &address))
    return;
  const TBlock *found = Find(address);
  if (found != nullptr && noted_.Add({found->address, found->heap}) &&
      !notedSizes_.Add(found->size))
    noted_.Truncate(noted_.Count() - 1);
}

bool TBlockHeaps::Send(TAgentChannel &channel) noexcept {
  // Whole entries that fit behind the header, so the length limit in TAgentChannel::Send never
  // cuts one in two.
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

bool TBlockHeaps::SendNotes(TAgentChannel &channel) const noexcept {
  {
    TAgentBatch batch(channel, TAttachKind::BlockNotes);
    char line[KESTRIN_NOTE_LINE_CAPACITY], type[KESTRIN_NOTE_LINE_CAPACITY];
    char texts[2 * KESTRIN_NOTE_LINE_CAPACITY];
    for (std::size_t i = 0; i < noted_.Count(); ++i) {
      const TAttachBlockHeap &block = noted_[i];
      const std::uint32_t size = notedSizes_[i];
      KestrinNote note;
      KestrinNoteBlock(reinterpret_cast<const void *>(static_cast<UINT_PTR>(block.Address)), size,
                       0, &note);
      KestrinFormatNote(&note, size, line, type);
      const std::size_t lineLength = std::strlen(line);
      const std::size_t typeLength = note.Kind == KestrinNoteObject ? std::strlen(type) : 0;
      std::memcpy(texts, line, lineLength);
      std::memcpy(texts + lineLength, type, typeLength);
      const kestrin_attach::TAttachBlockNote head = {block.Address, size,
                                                     static_cast<std::uint16_t>(lineLength),
                                                     static_cast<std::uint16_t>(typeLength)};
      if (!batch.Add(&head, sizeof(head), texts, lineLength + typeLength))
        return false;
    }
    if (!batch.Flush())
      return false;
  }
  // The heaps of the leaks, each once (the walk's list is gone by now).
  TAgentArray<std::uint32_t> heaps;
  for (std::size_t i = 0; i < noted_.Count(); ++i)
    if (!heaps.Add(noted_[i].Heap))
      return false;
  std::sort(heaps.Data(), heaps.Data() + heaps.Count());
  heaps.SetCount(static_cast<std::size_t>(std::unique(heaps.Data(), heaps.Data() + heaps.Count()) -
                                          heaps.Data()));
  TAgentBatch batch(channel, TAttachKind::HeapNames);
  char name[KESTRIN_HEAP_NAME_CAPACITY];
  for (std::size_t i = 0; i < heaps.Count(); ++i) {
    const int length =
        KestrinHeapName(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(heaps[i])), name, sizeof(name));
    const kestrin_attach::TAttachHeapName head = {heaps[i], static_cast<std::uint32_t>(length)};
    if (length > 0 && !batch.Add(&head, sizeof(head), name, static_cast<std::size_t>(length)))
      return false;
  }
  return batch.Flush();
}

} // namespace kestrin_agent
