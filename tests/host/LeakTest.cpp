// A thousand comparisons in a row through the DLL (all-clear reports, leak
// reports, and errors from missing logs and failing or null lists) leave the
// process's handles, windows and GUI objects, the blocks of the library's two
// private heaps and of every other heap, and the temporary folder where they
// were after the first round.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FaultHost.h"
#include "host/LeakCounters.h"
#include "support/foundation/ScratchDir.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

namespace kestrin_test {
namespace {

using Lines = std::vector<std::string>;

// One kind of call of the mix, and what it must answer.
struct CallKind {
  const char *what;
  int later;              // log index in the test's logs, or -1 for a missing file
  int baseline;           // as above
  const char *failMethod; // list method that fails, "" for none, null for a null list
  int result;             // 1, 0, or -1 for an error
};

TEST(Leak, AThousandCallsLeaveEveryCountWhereItWas) {
  ScratchDir dir("KestrinLeak");
  const std::string temp = dir.File("temp");
  ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
  PrivateKestrin kestrin(dir.Path(), "leak");
  ASSERT_NO_FATAL_FAILURE(kestrin.Load());
  TempFolderScope scope(temp);

  // Log 0: a hundred blocks; log 1: the same with ten gone and ten new.
  Lines blocks, changed;
  for (std::uint32_t i = 0; i < 100; ++i)
    blocks.push_back(EntryLine(0x100 + i * 16, "size=24"));
  changed.assign(blocks.begin() + 10, blocks.end());
  for (std::uint32_t i = 0; i < 10; ++i)
    changed.push_back(EntryLine(0x9000 + i * 16, "size=24"));
  const std::vector<std::string> logs = {dir.File("blocks.log"), dir.File("changed.log")};
  WriteBytes(logs[0], CrLfLines(blocks));
  WriteBytes(logs[1], CrLfLines(changed));
  const std::string missing = dir.File("missing.log");

  const CallKind kinds[] = {
      {"identical logs", 0, 0, "", 1},
      {"leaks and leftovers", 1, 0, "", 0},
      {"missing baseline", 0, -1, "", -1},
      {"missing later log", -1, 0, "", -1},
      {"list fails on its first Add", 1, 0, "Add", -1},
      {"list fails on its EndUpdate", 0, 0, "EndUpdate", -1},
      {"null list", 0, 0, nullptr, -1},
  };
  constexpr int kKinds = sizeof kinds / sizeof kinds[0];
  constexpr int kCalls = 1001;
  auto call = [&](int n) {
    const CallKind &kind = kinds[n % kKinds];
    const std::string later = kind.later < 0 ? missing : logs[kind.later];
    const std::string baseline = kind.baseline < 0 ? missing : logs[kind.baseline];
    int result = -2;
    bool raised;
    if (kind.failMethod == nullptr) {
      raised = CatchKestrinError([&] {
                 result = kestrin.AnalyzeMemory(later.c_str(), baseline.c_str(), nullptr);
               }).has_value();
    } else {
      RecordingLines lines;
      if (*kind.failMethod != '\0')
        lines.FailAt(kind.failMethod, 1);
      raised = CatchKestrinError([&] {
                 result = kestrin.AnalyzeMemory(later.c_str(), baseline.c_str(), lines.Interface());
               }).has_value();
    }
    if (raised ? kind.result != -1 : result != kind.result)
      ADD_FAILURE() << "call " << n << " (" << kind.what << ") answered "
                    << (raised ? "an error" : std::to_string(result));
  };

  // The first rounds settle what is kept once: the error texts of this
  // thread (their size that of the last error, so the count of calls is a
  // whole number of rounds), the system's first-use caches.
  static_assert(kCalls % kKinds == 0, "whole rounds");
  for (int n = 0; n < 20 * kKinds; ++n)
    call(n);
  std::vector<HANDLE> heaps = kestrin.Heaps();
  const size_t libraryHeaps = heaps.size();
  ASSERT_EQ(libraryHeaps, 2u);
  for (HANDLE heap : ProcessHeaps())
    if (std::find(heaps.begin(), heaps.end(), heap) == heaps.end())
      heaps.push_back(heap);
  const ResourceCounts before = TakeCounts(heaps, temp);
  for (int n = kKinds; n < kKinds + kCalls; ++n)
    call(n);
  const ResourceCounts after = TakeCounts(heaps, temp);
  EXPECT_EQ(CountChanges(before, after), "")
      << "heaps 0 and 1 are the library's; the others belong to the process";
  ASSERT_NO_FATAL_FAILURE(kestrin.Unload());
}

} // namespace
} // namespace kestrin_test
