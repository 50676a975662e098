// The leaks' stacks on the tool's side (LeakStacks.h).
#include "tools/attach/tool/LeakStacks.h"

#include <cstdio>
#include <cstring>

#include <windows.h>

#include "tools/attach/protocol/AttachProtocol.h"
#include "tools/attach/tool/AgentRecords.h"
#include "tools/attach/tool/ProcessList.h"
#include "tools/attach/tool/RemoteAgent.h"

namespace kestrin_attach {

namespace {

// How many frames of a stack the site names.
constexpr std::size_t kSiteFrames = 3;

// A frame's name comes as UTF-8; the tool's texts are GBK, as the library's.
std::string GbkOfUtf8(const std::string &utf8) {
  if (utf8.empty())
    return utf8;
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
  return FromWide(wide, 936);
}

} // namespace

const char kNoStackRecorded[] =
    "no stack recorded (allocated before the tracer began, or freed since the walk)";

void TLeakStacks::AddBlockStacks(const std::string &payload, std::size_t leaks) {
  if (payload.size() % sizeof(TAttachBlockStack) != 0 ||
      blocks_.size() + payload.size() / sizeof(TAttachBlockStack) > leaks)
    Malformed("list of the leaks' stacks");
  for (std::size_t at = 0; at < payload.size(); at += sizeof(TAttachBlockStack)) {
    const auto entry = RecordAt<TAttachBlockStack>(payload, at);
    blocks_[entry.Address] = entry.Stack;
  }
}

void TLeakStacks::AddStacks(const std::string &payload) {
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < sizeof(TAttachStack))
      Malformed("stack");
    const auto head = RecordAt<TAttachStack>(payload, at);
    at += sizeof(head);
    if (head.Count > kAttachStackFrames || (payload.size() - at) / 4 < head.Count ||
        stacks_.count(head.Id) != 0 || stacks_.size() >= blocks_.size())
      Malformed("stack");
    std::vector<std::uint32_t> &frames = stacks_[head.Id];
    for (std::uint32_t i = 0; i < head.Count; ++i, at += 4)
      frames.push_back(RecordAt<std::uint32_t>(payload, at));
    frames_ += head.Count;
  }
}

void TLeakStacks::AddFrameNames(const std::string &payload) {
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < sizeof(TAttachFrameName))
      Malformed("frame name");
    const auto head = RecordAt<TAttachFrameName>(payload, at);
    at += sizeof(head);
    if (head.Length > kMaxFrameName || payload.size() - at < head.Length ||
        names_.size() >= frames_)
      Malformed("frame name");
    TFrame &frame = names_[head.Address];
    frame.name = GbkOfUtf8(payload.substr(at, head.Length));
    frame.inAllocator = (head.Flags & kFrameInAllocator) != 0;
    at += head.Length;
  }
}

const std::vector<std::uint32_t> *TLeakStacks::StackOf(std::uint32_t address) const {
  const auto block = blocks_.find(address);
  if (block == blocks_.end())
    return nullptr;
  const auto stack = stacks_.find(block->second);
  return stack == stacks_.end() ? nullptr : &stack->second;
}

std::string TLeakStacks::NameOf(std::uint32_t frame) const {
  const auto found = names_.find(frame);
  if (found != names_.end())
    return found->second.name;
  char text[16];
  std::snprintf(text, sizeof(text), "%08lX", static_cast<unsigned long>(frame));
  return text;
}

std::string TLeakStacks::SiteOf(std::uint32_t address) const {
  const std::vector<std::uint32_t> *stack = StackOf(address);
  if (stack == nullptr)
    return kNoStackRecorded;
  if (stack->empty())
    return "no frames could be taken";
  std::size_t first = 0;
  while (first < stack->size()) {
    const auto found = names_.find((*stack)[first]);
    if (found == names_.end() || !found->second.inAllocator)
      break;
    ++first;
  }
  if (first == stack->size())
    first = 0; // the allocator's code alone: the system's own allocation
  std::string site;
  for (std::size_t i = first; i < stack->size() && i < first + kSiteFrames; ++i)
    site += (i == first ? "" : " ← ") + NameOf((*stack)[i]);
  return site;
}

std::vector<std::string> TLeakStacks::FramesOf(std::uint32_t address) const {
  const std::vector<std::uint32_t> *stack = StackOf(address);
  if (stack == nullptr)
    return {kNoStackRecorded};
  std::vector<std::string> frames;
  for (std::uint32_t frame : *stack)
    frames.push_back(NameOf(frame));
  return frames;
}

} // namespace kestrin_attach
