// A walk's blocks taken as the later log without writing it (kestrin_heaplog.h,
// kestrin_pair.h): the blocks a walk collects write, when asked, the log the
// writer writes in one call; the line of a block is the writer's line; and
// the pairing of the blocks gives the residual logs of the pairing of that
// log, byte for byte (so the library's report on them is its report on the
// whole logs), in the user's locale or, where the locale decides nothing
// (Danish, Welsh), the same refusal with no residual left.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kestrin_call.h"
#include "kestrin_heaplog.h"
#include "kestrin_pair.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/RecordingLines.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::FilesIn;
using kestrin_test::ReadBytes;
using kestrin_test::RecordingLines;
using kestrin_test::ScratchDir;
using kestrin_test::WriteBytes;

namespace {

std::string PrintedLine(ULONG_PTR address, ULONG_PTR size) {
  char text[48];
  std::snprintf(text, sizeof text, "%08X\t%8lu \r\n", static_cast<unsigned>(address),
                static_cast<unsigned long>(size));
  return text;
}

TEST(HeapLog, ABlocksLineIsTheWritersLine) {
  for (ULONG_PTR address : {ULONG_PTR{0}, ULONG_PTR{0x00A40010}, ULONG_PTR{0xFFFFFFF0}})
    for (ULONG_PTR size : {ULONG_PTR{0}, ULONG_PTR{7}, ULONG_PTR{12345678}, ULONG_PTR{123456789},
                           ULONG_PTR{0xFFFFFFFF}}) {
      char line[KESTRIN_LOG_LINE_MAX];
      const int length = KestrinFormatLogLine(line, address, size);
      EXPECT_EQ(PrintedLine(address, size), std::string(line, static_cast<std::size_t>(length)));
    }
}

// Drops the block given as the context.
SIZE_T __stdcall DropOne(void *context, ULONG_PTR *pairs, SIZE_T count) {
  SIZE_T kept = 0;
  for (SIZE_T i = 0; i < count; ++i)
    if (pairs[2 * i] != reinterpret_cast<ULONG_PTR>(context)) {
      pairs[2 * kept] = pairs[2 * i];
      pairs[2 * kept + 1] = pairs[2 * i + 1];
      ++kept;
    }
  return kept;
}

TEST(HeapLog, TheBlocksOfAWalkWriteTheLogOfTheWalk) {
  ScratchDir dir("HeapBlocks");
  const HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(nullptr, heap);
  std::vector<void *> blocks;
  for (SIZE_T size = 1; size < 3000; size += 37)
    blocks.push_back(HeapAlloc(heap, 0, size));
  void *dropped = blocks[5];
  SIZE_T writtenOnce = 0, writtenLater = 0;
  KestrinHeapLogOptions options = {&DropOne, nullptr, dropped, "owner line\r\n", &writtenOnce,
                                   nullptr};
  const std::string once = dir.File("once.log"), later = dir.File("later.log");
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            KestrinWriteHeapsLogEx(&heap, 1, once.c_str(), &options));
  KestrinHeapBlocks collected = {};
  options.Written = &writtenLater;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            KestrinCollectHeapsBlocks(&heap, 1, &options, &collected));
  EXPECT_EQ(blocks.size() - 1, collected.Count);
  EXPECT_EQ(FilesIn(dir.Path()).count("later.log"), 0u) << "collecting writes no file";
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            KestrinWriteBlocksLog(&collected, later.c_str(), &options));
  EXPECT_EQ(ReadBytes(once), ReadBytes(later));
  EXPECT_EQ(writtenOnce, writtenLater);
  EXPECT_EQ(std::string::npos, ReadBytes(later).find(PrintedLine(
                                   reinterpret_cast<ULONG_PTR>(dropped), 0).substr(0, 9)));
  KestrinFreeHeapBlocks(&collected);
  EXPECT_EQ(nullptr, collected.Pairs);
  EXPECT_EQ(0u, collected.Count);
  // A null heap fails the walk as it fails the writer, and leaves no blocks.
  const HANDLE none = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
            KestrinCollectHeapsBlocks(&none, 1, nullptr, &collected));
  EXPECT_EQ(nullptr, collected.Pairs);
  HeapDestroy(heap);
}

std::vector<std::string> Report(const std::string &later, const std::string &baseline) {
  RecordingLines lines;
  KestrinError error;
  EXPECT_GE(KestrinTryAnalyzeMemory(later.c_str(), baseline.c_str(), lines.Interface(), &error), 0)
      << error.Message;
  return lines.Lines();
}

TEST(KitPair, AWalksBlocksPairAsTheLogWrittenForThem) {
  ScratchDir dir("KitPairBlocks");
  const std::string later = dir.File("later.log"), baseline = dir.File("baseline.log");
  const std::string fileLater = dir.File("file-later.res"), fileBase = dir.File("file-base.res");
  const std::string blockLater = dir.File("block-later.res"),
                    blockBase = dir.File("block-base.res");
  std::mt19937 random(7);
  const struct {
    const char *what;
    std::size_t blocks;
    bool collated; // the baseline holds keys that the locale compares
  } cases[] = {{"no blocks", 0, false},
               {"heap blocks, some gone and some new", 3000, false},
               {"with baseline keys in lower case, and lines of no entry", 3000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Later: ascending addresses, a few twice (as the API allows); the
    // baseline holds most of them, some twice, and addresses of its own.
    std::vector<ULONG_PTR> pairs;
    std::string base;
    for (std::size_t i = 0; i < c.blocks; ++i) {
      const ULONG_PTR address = 0x00A40000 + 0x20 * i, size = 16 + random() % 40;
      const unsigned pick = random() % 20;
      pairs.insert(pairs.end(), {address, size});
      if (pick == 0)
        pairs.insert(pairs.end(), {address, size}); // the same address again
      if (pick != 1)
        base += PrintedLine(address, size); // else a leak
      if (pick == 2)
        base += PrintedLine(address, 99); // left over, counted twice
      if (pick == 3)
        base += PrintedLine(0x40000000 + 0x20 * i, size); // gone since
      if (c.collated && pick == 4) {
        char key[16];
        std::snprintf(key, sizeof key, "%08x\tx\r\n", static_cast<unsigned>(address));
        base += key;
      }
    }
    if (c.collated)
      base += "not an entry line\r\nZZZZZZZZ\tkey of letters\r\nowner line\r\n";
    WriteBytes(baseline, base);
    const KestrinHeapBlocks blocks = {pairs.data(), pairs.size() / 2};
    const KestrinHeapLogOptions options = {nullptr, nullptr, nullptr, "owner line\r\n", nullptr,
                                           nullptr};
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KestrinWriteBlocksLog(&blocks, later.c_str(), &options));
    const auto before = FilesIn(dir.Path());
    const DWORD fromFile = KestrinPairLogs(later.c_str(), baseline.c_str(), fileLater.c_str(),
                                           fileBase.c_str(), nullptr);
    KestrinPairCounts counts = {};
    const DWORD fromBlocks = KestrinPairHeapBlocks(&blocks, baseline.c_str(), blockLater.c_str(),
                                                   blockBase.c_str(), &counts);
    ASSERT_EQ(fromFile, fromBlocks);
    if (fromBlocks != ERROR_SUCCESS) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), fromBlocks);
      EXPECT_EQ(before, FilesIn(dir.Path())) << "no residual log is left";
      continue;
    }
    EXPECT_EQ(ReadBytes(fileLater), ReadBytes(blockLater));
    EXPECT_EQ(ReadBytes(fileBase), ReadBytes(blockBase));
    EXPECT_EQ(Report(later, baseline), Report(blockLater, blockBase));
    if (c.blocks != 0) {
      EXPECT_LT(counts.LaterKept + counts.BaselineKept, c.blocks / 2);
    }
  }
  // No blocks to pair from, or no baseline: refused, and nothing written.
  const KestrinHeapBlocks missing = {nullptr, 5};
  const auto before = FilesIn(dir.Path());
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
            KestrinPairHeapBlocks(&missing, baseline.c_str(), blockLater.c_str(), blockBase.c_str(),
                                  nullptr));
  const KestrinHeapBlocks empty = {nullptr, 0};
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
            KestrinPairHeapBlocks(&empty, nullptr, blockLater.c_str(), blockBase.c_str(), nullptr));
  EXPECT_EQ(before, FilesIn(dir.Path()));
}

} // namespace
