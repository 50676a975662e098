// The agent's notes of the leaked blocks and heap names (LeakNotes.h).
#include "tools/attach/tool/LeakNotes.h"

#include <cstring>

#include "tools/attach/protocol/AttachProtocol.h"
#include "tools/attach/tool/AgentRecords.h"

namespace kestrin_attach {

namespace {

// Text as it may be printed: control bytes (a text from the target's memory
// may hold any byte but zero) become '?'.
std::string Printable(const std::string &text) {
  std::string shown = text;
  for (char &c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  return shown;
}

} // namespace

void TLeakNotes::AddNotes(const std::string &payload, std::size_t leaks) {
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < sizeof(TAttachBlockNote))
      Malformed("block note");
    const auto head = RecordAt<TAttachBlockNote>(payload, at);
    at += sizeof(head);
    const std::size_t length = std::size_t(head.LineLength) + head.TypeLength;
    if (head.LineLength > kMaxNoteText ||
        head.TypeLength > kMaxNoteText || payload.size() - at < length ||
        (notes_.size() >= leaks && notes_.count(head.Address) == 0))
      Malformed("block note");
    notes_[head.Address] = {Printable(payload.substr(at, head.LineLength)),
                            Printable(payload.substr(at + head.LineLength, head.TypeLength)),
                            head.Size};
    at += length;
  }
}

void TLeakNotes::AddHeapNames(const std::string &payload, std::size_t leaks) {
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < sizeof(TAttachHeapName))
      Malformed("heap name");
    const auto head = RecordAt<TAttachHeapName>(payload, at);
    at += sizeof(head);
    if (head.Length > kMaxHeapName || payload.size() - at < head.Length ||
        (heaps_.size() >= leaks && heaps_.count(head.Heap) == 0))
      Malformed("heap name");
    heaps_[head.Heap] = Printable(payload.substr(at, head.Length));
    at += head.Length;
  }
}

const TLeakNote *TLeakNotes::NoteOf(std::uint32_t address) const {
  const auto found = notes_.find(address);
  return found == notes_.end() ? nullptr : &found->second;
}

std::string TLeakNotes::HeapName(std::uint32_t heap) const {
  const auto found = heaps_.find(heap);
  return found == heaps_.end() ? std::string() : found->second;
}

} // namespace kestrin_attach
