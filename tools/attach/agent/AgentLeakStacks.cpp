// Naming and sending the leaks' stacks (AgentLeakStacks.h).
#include "tools/attach/agent/AgentLeakStacks.h"

#include <algorithm>
#include <cstring>

#include "kestrin_symbols.h"
#include "tools/attach/agent/AgentSupport.h"

using namespace kestrin_attach;

namespace kestrin_agent {

namespace {

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const char *a, const char *b) noexcept {
  for (; *a != '\0' && Lower(*a) == Lower(*b); ++a, ++b) {
  }
  return *a == '\0' && *b == '\0';
}

// The symbolizer's session, closed on every path.
class TSymbols {
public:
  TSymbols() noexcept : open_(KestrinSymbolsOpen() != 0) {}
  ~TSymbols() {
    if (open_)
      KestrinSymbolsClose();
  }
  TSymbols(const TSymbols &) = delete;
  TSymbols &operator=(const TSymbols &) = delete;
  bool Open() const noexcept { return open_; }

private:
  bool open_;
};

} // namespace

bool InAllocator(const char *module, const char *function) noexcept {
  static const char *const kModules[] = {"ntdll.dll", "kernel32.dll", "kernelbase.dll",
                                         "msvcrt.dll", "ucrtbase.dll"};
  static const char *const kFunctions[] = {"malloc", "calloc", "realloc", "_strdup", "strdup",
                                           "_wcsdup", "_malloc_base", "_calloc_base",
                                           "_realloc_base"};
  for (const char *name : kModules)
    if (SameText(module, name))
      return true;
  for (const char *name : kFunctions)
    if (std::strcmp(function, name) == 0)
      return true;
  return std::strncmp(function, "operator new", 12) == 0;
}

bool SendLeakStacks(TTraceTable &table, const TAttachBlockHeap *leaks, std::size_t count,
                    TAgentChannel &channel) noexcept {
  TAgentArray<std::uint32_t> ids;
  {
    TAgentBatch batch(channel, TAttachKind::BlockStacks);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t id =
          table.Find(reinterpret_cast<const void *>(static_cast<std::uintptr_t>(leaks[i].Address)));
      if (id == TTraceTable::kNoStack)
        continue;
      const TAttachBlockStack entry = {leaks[i].Address, id};
      if (!ids.Add(id) || !batch.Add(&entry, sizeof(entry), nullptr, 0))
        return false;
    }
    if (!batch.Flush())
      return false;
  }
  std::sort(ids.Data(), ids.Data() + ids.Count());
  ids.SetCount(static_cast<std::size_t>(std::unique(ids.Data(), ids.Data() + ids.Count()) - ids.Data()));

  TAgentArray<std::uint32_t> frames;
  {
    TAgentBatch batch(channel, TAttachKind::Stacks);
    for (std::size_t i = 0; i < ids.Count(); ++i) {
      const TTraceTable::TStack &stack = table.Stack(ids[i]);
      const TAttachStack head = {ids[i], stack.count};
      if (!batch.Add(&head, sizeof(head), stack.frames, stack.count * sizeof(std::uint32_t)))
        return false;
      for (std::uint32_t f = 0; f < stack.count; ++f)
        if (!frames.Add(stack.frames[f]))
          return false;
    }
    if (!batch.Flush())
      return false;
  }
  std::sort(frames.Data(), frames.Data() + frames.Count());
  frames.SetCount(
      static_cast<std::size_t>(std::unique(frames.Data(), frames.Data() + frames.Count()) - frames.Data()));

  const TSymbols symbols;
  TAgentBatch batch(channel, TAttachKind::FrameNames);
  KestrinSymbol symbol;
  char text[kMaxFrameName];
  for (std::size_t i = 0; i < frames.Count(); ++i) {
    const void *address = reinterpret_cast<const void *>(static_cast<std::uintptr_t>(frames[i]));
    std::memset(&symbol, 0, sizeof(symbol));
    unsigned length = 0;
    if (symbols.Open() && KestrinSymbolizeReturn(address, &symbol))
      length = KestrinFormatSymbol(&symbol, text, sizeof(text));
    if (length == 0) {
      // Outside every module (code made at run time, or a module gone).
      static const char kHex[] = "0123456789ABCDEF";
      for (int digit = 0; digit < 8; ++digit)
        text[digit] = kHex[(frames[i] >> (28 - 4 * digit)) & 0xF];
      length = 8;
    }
    const TAttachFrameName head = {
        frames[i], static_cast<std::uint16_t>(InAllocator(symbol.Module, symbol.Function) ? kFrameInAllocator : 0),
        static_cast<std::uint16_t>(length)};
    if (!batch.Add(&head, sizeof(head), text, length))
      return false;
  }
  return batch.Flush();
}

} // namespace kestrin_agent
