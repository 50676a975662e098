// LeakStacks: the allocation stacks of a comparison's leaked blocks as the
// agent's tracer sent them (BlockStacks, Stacks, FrameNames of
// AttachProtocol.h), checked against what the run can hold, and what the
// report makes of them: each leak's site, and its stack line by line.
//
// Nothing the target sends is trusted: more entries than the report has
// leak lines, a stack of more frames than the tracer records, an id sent
// twice, a name longer than its limit or past its message's end is refused
// as malformed (a TAttachError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrin_attach {

// The text of a leak without a recorded stack.
extern const char kNoStackRecorded[];

class TLeakStacks {
public:
  // Takes one message's payload; Leaks is the number of leak lines so far.
  void AddBlockStacks(const std::string &payload, std::size_t leaks);
  void AddStacks(const std::string &payload);
  void AddFrameNames(const std::string &payload);

  bool Empty() const noexcept { return blocks_.empty(); }
  // The site of the block at Address: the first frames outside the
  // allocator's own code, "A ← B ← C"; kNoStackRecorded when it has none.
  std::string SiteOf(std::uint32_t address) const;
  // Every frame of the block's stack, innermost first, one text each (the
  // one kNoStackRecorded text when it has none).
  std::vector<std::string> FramesOf(std::uint32_t address) const;

private:
  struct TFrame {
    std::string name;
    bool inAllocator = false;
  };
  const std::vector<std::uint32_t> *StackOf(std::uint32_t address) const;
  std::string NameOf(std::uint32_t frame) const;

  std::unordered_map<std::uint32_t, std::uint32_t> blocks_;              // address -> stack id
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> stacks_; // id -> frames
  std::unordered_map<std::uint32_t, TFrame> names_;                      // frame -> name
  std::size_t frames_ = 0; // frames of every stack sent, the bound on names
};

} // namespace kestrin_attach
