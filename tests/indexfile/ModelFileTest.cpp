// The model-based run of insertion and deletion on the real index file: the
// same random operations as on the in-memory store, with pages going through
// the disk file, flushes at random points (after each the status block on
// disk must match the tree) and the index destroyed at a random point, after
// which the file's status block must hold the final KeyCount and PageCount
// and the file exactly PageCount pages.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <random>
#include <string>

#include "indexfile/BtIdxFile.h"
#include "support/btree/BtIdxModel.h"
#include "support/foundation/ScratchDir.h"
#include "support/win32file/TestFiles.h"

using namespace kestrin;
using namespace kestrin_test;

namespace {

struct TOnDisk {
  TBtIdxFileStatus Status;
  uint64_t FileSize;
};

// The status block and the size of the index file, read through a handle of
// the test's own (the index may hold the file open for writing).
TOnDisk ReadOnDisk(const std::string &path) {
  TOnDisk disk{};
  RawHandle file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_TRUE(file.Valid()) << path;
  if (!file.Valid())
    return disk;
  LARGE_INTEGER size;
  GetFileSizeEx(file.Get(), &size);
  disk.FileSize = static_cast<uint64_t>(size.QuadPart);
  DWORD done = 0;
  SetFilePointer(file.Get(), offsetof(TBtIdxFileHeader, Status), nullptr, FILE_BEGIN);
  ReadFile(file.Get(), &disk.Status, sizeof disk.Status, &done, nullptr);
  EXPECT_EQ(done, sizeof disk.Status);
  return disk;
}

// The status block must state KeyCount and PageCount, and the file hold
// exactly PageCount pages.
void ExpectStatus(const std::string &path, int32_t keyCount, int32_t pageCount, int32_t pageSize,
                  const std::string &when) {
  const TOnDisk disk = ReadOnDisk(path);
  EXPECT_EQ(disk.Status.KeyCount, static_cast<uint64_t>(keyCount)) << when;
  EXPECT_EQ(disk.Status.PageCount, static_cast<uint64_t>(pageCount)) << when;
  EXPECT_EQ(disk.Status.FileSize, uint64_t(pageCount) * pageSize) << when;
  EXPECT_EQ(disk.FileSize, disk.Status.FileSize) << when;
}

struct TFileCase {
  const char *Name;
  bool Unique;
  TKeyOrder Order;
  int32_t NodeOrder; // 0: what the 512-byte page holds (41); else a smaller node
  int Steps;
  bool Drain; // delete everything before the index is destroyed
  uint32_t Seed;
};

void PrintTo(const TFileCase &c, std::ostream *out) { *out << c.Name << ", seed " << c.Seed; }

class ModelFileTest : public ::testing::TestWithParam<TFileCase> {};

TEST_P(ModelFileTest, MatchesTheModelAndLeavesAMatchingStatusBlock) {
  const TFileCase &c = GetParam();
  ScratchDir scratch("KestrinModel");
  const std::string path = scratch.File("model.idx");
  std::mt19937 random(c.Seed ^ 0x9E3779B9u);
  const int destroyAt =
      c.Drain ? c.Steps : c.Steps / 2 + static_cast<int>(random() % (c.Steps / 2));

  std::unique_ptr<TStrBtIdxFile> index(new TStrBtIdxFile(nullptr));
  int32_t keyCount = 0, pageCount = 0, pageSize = 0;
  {
    index->CreateSingleField(path, 8, c.Unique, 10000);
    ASSERT_EQ(index->PageSize(), 512);
    // A node may hold fewer entries than its page has room for; a small
    // Order makes the tree deep with few keys.
    if (c.NodeOrder != 0) {
      EngineOf(*index).Order = c.NodeOrder;
      EngineOf(*index).MinEntries = (c.NodeOrder + 1) / 2 - 1;
    }
    TBtIdxModel model(EngineOf(*index), c.Seed, c.Order, 4 * c.Steps);
    for (int step = 1; step <= destroyAt && !model.Failed(); ++step) {
      model.Step(step < c.Steps / 2 ? 200 : 57);
      if (random() % 40 == 0) {
        index->Flush();
        ExpectStatus(path, index->KeyCount(), index->PageCount(), index->PageSize(),
                     "after the flush at step " + std::to_string(step) + ", seed " +
                         std::to_string(c.Seed));
      }
    }
    if (c.Drain && !model.Failed()) {
      EXPECT_TRUE(model.Drain());
    }
    EXPECT_FALSE(model.Failed());
    if (c.NodeOrder != 0) {
      EXPECT_GE(model.MaxDepth(), 4) << "seed " << c.Seed;
    }
    keyCount = index->KeyCount();
    pageCount = index->PageCount();
    pageSize = index->PageSize();
  }
  index.reset(); // flushes and closes; the file stays
  ExpectStatus(path, keyCount, pageCount, pageSize,
               "after destruction at step " + std::to_string(destroyAt) + ", seed " +
                   std::to_string(c.Seed));
  if (c.Drain) {
    EXPECT_EQ(pageCount, 3); // two header pages and the empty root
  }
}

const TFileCase kFileCases[] = {
    {"Order5UniqueRandom", true, TKeyOrder::Random, 5, 1500, false, 71},
    {"Order5DuplicatesClustered", false, TKeyOrder::Clustered, 5, 1500, false, 72},
    {"Order5UniqueEndClustersDrained", true, TKeyOrder::EndClusters, 5, 1500, true, 77},
    {"Order5UniqueAscendingDrained", true, TKeyOrder::Ascending, 5, 1000, true, 73},
    {"Order5DuplicatesDescendingDrained", false, TKeyOrder::Descending, 5, 1000, true, 74},
    {"Order41UniqueRandom", true, TKeyOrder::Random, 0, 3000, false, 75},
    {"Order41DuplicatesRandomDrained", false, TKeyOrder::Random, 0, 3000, true, 76},
};

INSTANTIATE_TEST_SUITE_P(Runs, ModelFileTest, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<TFileCase> &info) {
                           return std::string(info.param.Name);
                         });

} // namespace
