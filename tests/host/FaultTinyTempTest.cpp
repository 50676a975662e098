// The comparison with its temporary folder on a file system too small for
// the index (a full disk) and on a read-only one. Run through
// fault-tiny-temp.sh, which mounts both and names them in
// KESTRIN_TINY_TEMP and KESTRIN_READONLY_TEMP; skipped without them.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FaultHost.h"
#include "support/foundation/ScratchDir.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

namespace kestrin_test {
namespace {

using Lines = std::vector<std::string>;

std::string Folder(const char *variable) {
  const char *value = std::getenv(variable);
  return value != nullptr ? value : "";
}

class FaultTinyTemp : public ::testing::Test {
protected:
  void SetUp() override {
    if (Folder("KESTRIN_TINY_TEMP").empty() || Folder("KESTRIN_READONLY_TEMP").empty())
      GTEST_SKIP() << "run through tests/host/fault-tiny-temp.sh, which mounts the folders";
    ASSERT_TRUE(dll_.Ok());
  }

  // Writes logs of Baseline and Later entries: distinct addresses below
  // 64 KiB, which are never mapped (at most 65,520 of them).
  void WriteLogs(int baseline, int later) {
    Lines lines;
    for (int i = 0; i < std::max(baseline, later); ++i)
      lines.push_back(EntryLine(0x10u + static_cast<std::uint32_t>(i), "size=16"));
    WriteBytes(baseline_, CrLfLines(Lines(lines.begin(), lines.begin() + baseline)));
    WriteBytes(later_, CrLfLines(Lines(lines.begin(), lines.begin() + later)));
  }

  KestrinLibrary dll_;
  ScratchDir dir_{"KestrinTinyTemp"};
  std::string later_ = dir_.File("later.log");
  std::string baseline_ = dir_.File("baseline.log");
};

TEST_F(FaultTinyTemp, AnIndexLargerThanTheDiskFailsWithTheWriteErrorAndLeavesNothing) {
  const std::string tiny = Folder("KESTRIN_TINY_TEMP");
  TempFolderScope scope(tiny);
  // A comparison that fits works there: the folder itself is sound.
  WriteLogs(200, 200);
  RecordingLines small;
  const CompareOutcome fits = CompareThrough(dll_.AnalyzeMemory, later_, baseline_, small);
  ASSERT_FALSE(fits.error.has_value()) << fits.error->message;
  EXPECT_EQ(fits.result, 1);
  EXPECT_EQ(FilesIn(tiny), std::set<std::string>());

  // Sixty thousand distinct addresses need about 1.5 MiB of index pages.
  WriteLogs(60000, 10);
  RecordingLines lines;
  const CompareOutcome outcome = CompareThrough(dll_.AnalyzeMemory, later_, baseline_, lines);
  ASSERT_TRUE(outcome.error.has_value()) << "the index cannot fit in 300 KiB";
  const std::string first = FirstLine(outcome.error->message);
  EXPECT_EQ(first.substr(0, 7 + tiny.size()), "写文件 " + tiny) << first;
  EXPECT_EQ(first.substr(first.size() - 5), " 错误") << first;
  EXPECT_EQ(outcome.error->className, "EWin32Error");
  EXPECT_EQ(outcome.error->errorCode, static_cast<unsigned long>(ERROR_DISK_FULL));
  EXPECT_NE(outcome.error->message.find("\r\n错误号：112\r\n错误信息："), std::string::npos)
      << outcome.error->message;
  // The first pass failed: the list got nothing but its update bracket.
  EXPECT_EQ(lines.Calls(), (Lines{"BeginUpdate", "EndUpdate"}));
  EXPECT_EQ(FilesIn(tiny), std::set<std::string>()) << "the index file was left behind";
  EXPECT_TRUE(NobodyHolds(baseline_));
}

TEST_F(FaultTinyTemp, AReadOnlyTemporaryFolderFailsAtTheIndexsOpen) {
  const std::string readOnly = Folder("KESTRIN_READONLY_TEMP");
  TempFolderScope scope(readOnly);
  WriteLogs(20, 20);
  RecordingLines lines;
  const CompareOutcome outcome = CompareThrough(dll_.AnalyzeMemory, later_, baseline_, lines);
  ASSERT_TRUE(outcome.error.has_value());
  const std::string first = FirstLine(outcome.error->message);
  EXPECT_EQ(first.substr(0, 10 + readOnly.size()), "打开文件 " + readOnly + "\\") << first;
  EXPECT_NE(outcome.error->errorCode, 0u);
  EXPECT_NE(outcome.error->message.find("错误号：" + std::to_string(outcome.error->errorCode)),
            std::string::npos);
  EXPECT_EQ(lines.Calls(), (Lines{"BeginUpdate", "EndUpdate"}));
  EXPECT_EQ(FilesIn(readOnly), std::set<std::string>());
  EXPECT_TRUE(NobodyHolds(baseline_));
}

} // namespace
} // namespace kestrin_test
