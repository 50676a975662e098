// The agent's table of the walked blocks' heaps (AgentBlockHeaps.h): a leak
// line finds its block's heap whether the walk gave the blocks in a
// few ascending runs (kept as they are) or in very many (sorted whole), and
// a line of no walked block, or no leak line at all, notes nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/attach/agent/AgentBlockHeaps.h"

using kestrin_agent::TBlockHeaps;

namespace {

struct TWalkedHeap {
  std::uint32_t handle;
  std::vector<std::uint32_t> addresses; // in walk order
};

// A leak line as the library gives it: address, tab, the nine bytes.
std::string LeakLine(std::uint32_t address) {
  char line[32];
  std::snprintf(line, sizeof line, "%08X\t%8u ", address, 16u);
  return line;
}

// Walks Heaps into Table, each block sized by its address's low byte.
void Walk(TBlockHeaps &table, const std::vector<TWalkedHeap> &heaps, std::vector<HANDLE> &handles) {
  handles.clear();
  std::vector<ULONG_PTR> pairs;
  for (const TWalkedHeap &heap : heaps)
    handles.push_back(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(heap.handle)));
  table.Start(handles.data(), handles.size());
  for (const TWalkedHeap &heap : heaps) {
    for (std::uint32_t address : heap.addresses) {
      pairs.push_back(address);
      pairs.push_back(address & 0xFF);
    }
    table.HeapWalked(pairs.size() / 2);
  }
  ASSERT_TRUE(table.Take(pairs.data(), pairs.size() / 2));
}

// Runs of Count addresses from each start, ascending within a run.
std::vector<std::uint32_t> Runs(const std::vector<std::uint32_t> &starts, std::uint32_t count) {
  std::vector<std::uint32_t> addresses;
  for (std::uint32_t start : starts)
    for (std::uint32_t i = 0; i < count; ++i)
      addresses.push_back(start + 0x20 * i);
  return addresses;
}

TEST(AgentBlockHeapsTest, EachLeakLineFindsItsBlocksHeap) {
  std::vector<std::uint32_t> manyStarts; // 200 runs of 3, each below the one before
  for (std::uint32_t run = 0; run < 200; ++run)
    manyStarts.push_back(0x30000000u - 0x1000u * run);
  const struct {
    const char *what;
    std::vector<TWalkedHeap> heaps;
  } cases[] = {
      {"one run a heap",
       {{0x00A30000, Runs({0x00A40000}, 1000)}, {0x01B00000, Runs({0x01B10000}, 1000)}}},
      {"several runs a heap, the heaps' regions interleaved",
       {{0x00A30000, Runs({0x02000000, 0x00A40000, 0x05000000}, 300)},
        {0x01B00000, Runs({0x04000000, 0x01B10000}, 300)}}},
      {"more runs than are searched one by one",
       {{0x00A30000, Runs(manyStarts, 3)}, {0x01B00000, Runs({0x01B10000}, 50)}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TBlockHeaps table;
    std::vector<HANDLE> handles;
    Walk(table, c.heaps, handles);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected; // address, heap
    for (const TWalkedHeap &heap : c.heaps)
      for (std::size_t i = 0; i < heap.addresses.size(); i += 7) {
        const std::string line = LeakLine(heap.addresses[i]);
        table.Note(line.data(), static_cast<int>(line.size()));
        expected.push_back({heap.addresses[i], heap.handle});
      }
    // Neither a block the walk did not give nor a line of another form.
    for (const std::string &other : {LeakLine(0x00A40010), LeakLine(0x7FFF0000),
                                     std::string("00A40000"), std::string("00A40000 x"),
                                     std::string("之前分配的内存：")})
      table.Note(other.data(), static_cast<int>(other.size()));
    ASSERT_EQ(table.NotedCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(table.Noted()[i].Address, expected[i].first) << i;
      EXPECT_EQ(table.Noted()[i].Heap, expected[i].second) << i;
    }
  }
}

} // namespace
