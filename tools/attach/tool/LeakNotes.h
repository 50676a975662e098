// LeakNotes: what the agent found each leaked block to hold, looked at in
// the process itself (the kit's annotation: a C++ object by its dynamic
// type, a text, the first bytes within the block), and the names of the
// heaps the leaks lie in. Nothing from the target is trusted: every record
// is checked for its form, no more notes are kept than the report has leak
// lines, and the texts are kept printable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kestrin_attach {

struct TLeakNote {
  std::string line;   // "C++ object app::Circle", GBK
  std::string type;   // the class name of a C++ object, else empty
  std::uint32_t size; // the block's size from the walk
};

class TLeakNotes {
public:
  // A BlockNotes payload; Leaks is the number of leak lines of the report.
  void AddNotes(const std::string &payload, std::size_t leaks);
  // A HeapNames payload; Leaks as above (no more names than leaks).
  void AddHeapNames(const std::string &payload, std::size_t leaks);
  // The note of the block at Address, or null.
  const TLeakNote *NoteOf(std::uint32_t address) const;
  // The heap's name ("the C run-time's heap, msvcrt.dll"), or empty.
  std::string HeapName(std::uint32_t heap) const;

private:
  std::unordered_map<std::uint32_t, TLeakNote> notes_;
  std::unordered_map<std::uint32_t, std::string> heaps_;
};

} // namespace kestrin_attach
