// KestrinAttach's allocation tracer (snapshot --stacks, compare, stop) on a
// C++ program built -O2 -g (KestrinStackTarget.exe): the compare names the
// functions that allocated each leak, while other threads allocate and free,
// and the tracer leaves the process as it found it: its heap functions'
// entries as they were, no agent, its own exceptions its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/attach/AttachSupport.h"

using namespace kestrin_attach_test;

namespace {

std::string StackTargetProgram() { return ExeFolder() + "KestrinStackTarget.exe"; }

// Each leak line's stack in a compare --stacks output: address -> frames.
std::map<std::string, std::vector<std::string>> LeakStacks(const std::string &out) {
  std::map<std::string, std::vector<std::string>> stacks;
  std::istringstream lines(out);
  std::string line, current;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.size() > 9 && line[8] == '\t')
      stacks[current = line.substr(0, 8)];
    else if (!current.empty() && line.rfind("        ", 0) == 0)
      stacks[current].push_back(line.substr(8));
    else
      current.clear();
  }
  return stacks;
}

// The words after "ok", split at spaces.
std::vector<std::string> Words(const std::string &answer) {
  std::vector<std::string> words;
  std::istringstream in(answer);
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// The number of blocks of the summary's group whose site begins Site ("allocated at F"), or 0.
std::size_t GroupCount(const std::string &out, const std::string &site) {
  const std::size_t at = out.find("             " + site);
  if (at == std::string::npos)
    return 0;
  const std::size_t line = out.rfind('\n', at - 2);
  return std::stoul(out.substr(line == std::string::npos ? 0 : line + 1, 12));
}

bool Mentions(const std::vector<std::string> &frames, const std::string &text) {
  for (const std::string &frame : frames)
    if (frame.find(text) != std::string::npos)
      return true;
  return false;
}

class AttachStacksTest : public ::testing::Test {
protected:
  AttachStacksTest() : target_(nullptr, StackTargetProgram()) {}
  void SetUp() override {
    ASSERT_TRUE(target_.Ready());
    entries_ = target_.Do("entries");
  }
  std::string Pid() const { return std::to_string(target_.Id()); }
  // After the tracer is gone: the entries as they were, no agent, and the
  // program's own exception its own.
  void ExpectNothingLeft() {
    EXPECT_TRUE(AgentLeaves(target_.Id(), 30000));
    EXPECT_EQ(target_.Do("entries"), entries_);
    EXPECT_EQ(target_.Do("raise"), std::to_string(++raised_));
    target_.Do("keep 100");
    target_.Do("release");
  }

  Scratch scratch_;
  Target target_;
  std::string entries_;
  int raised_ = 0;
};

TEST_F(AttachStacksTest, TheCompareNamesTheFunctionsThatAllocatedWhileThreadsAllocateAndFree) {
  target_.Do("keep 300"); // allocated before the snapshot, freed during the trace
  target_.Do("churn start 4");
  const std::string baseline = scratch_ / "stacks.log";
  const ToolResult snapshot =
      Attach(scratch_, "--quiet --stacks snapshot " + Pid() + " " + Quoted(baseline));
  ASSERT_EQ(snapshot.code, 0u) << snapshot.err;
  EXPECT_NE(snapshot.out.find("every allocation's stack is recorded"), std::string::npos)
      << snapshot.out;
  const std::vector<std::string> orders = Words(target_.Do("orders 20"));
  const std::vector<std::string> grown = Words(target_.Do("grow 10"));
  target_.Do("release");
  target_.Do("heaps");
  ASSERT_EQ(orders.size(), 4u);
  ASSERT_EQ(grown.size(), 3u);
  ASSERT_NE(grown[0], "0") << "realloc moved no block";

  // The tracer is removed while the threads go on allocating.
  const ToolResult compare =
      Attach(scratch_, "--quiet --stacks compare " + Pid() + " " + Quoted(baseline));
  const std::string pairs = target_.Do("churn stop");
  EXPECT_EQ(compare.code, 1u) << compare.err;
  EXPECT_NE(std::stoul(pairs), 0ul);
  // A leak is a block at an address the snapshot did not have: an order
  // that took the address of a block freed since is none (the report's
  // rule), so a few of them may be missing; every one shown names its site.
  const auto stacks = LeakStacks(compare.out);
  for (const std::string &order : orders)
    if (stacks.count(order) != 0) {
      EXPECT_TRUE(Mentions(stacks.at(order), "MakeOrders (StackTarget.cpp:")) << compare.out;
    }
  EXPECT_GE(GroupCount(compare.out, "allocated at MakeOrders (StackTarget.cpp:"), 15u)
      << compare.out;
  EXPECT_GE(GroupCount(compare.out, "allocated at GrowBuffers (StackTarget.cpp:"), 5u)
      << compare.out;
  if (stacks.count(grown[2]) != 0) {
    EXPECT_TRUE(Mentions(stacks.at(grown[2]), "GrowBuffers")) << compare.out;
  }
  EXPECT_EQ(stacks.count(grown[1]), 0u) << "the block realloc moved away\n" << compare.out;
  // The blocks of the two heaps went with their heaps; the blocks kept
  // before the snapshot are left over, not leaks.
  for (const auto &[address, frames] : stacks) {
    EXPECT_FALSE(Mentions(frames, "UseTwoHeaps")) << address << "\n" << compare.out;
    EXPECT_FALSE(Mentions(frames, "KeepBlocks")) << address << "\n" << compare.out;
  }
  EXPECT_GE(ParseReport(compare.out).leftovers.size(), 300u);
  // The summary groups the orders by their site.
  EXPECT_NE(compare.out.find("the tracer of allocations is removed"), std::string::npos)
      << compare.out;
  ExpectNothingLeft();
}

TEST_F(AttachStacksTest, KeepComparesAgainASecondTracerIsRefusedAndStopRemovesIt) {
  const std::string baseline = scratch_ / "keep.log";
  ASSERT_EQ(Attach(scratch_, "--quiet --stacks snapshot " + Pid() + " " + Quoted(baseline)).code,
            0u);
  target_.Do("orders 20");
  const ToolResult once =
      Attach(scratch_, "--quiet --summary --keep compare " + Pid() + " " + Quoted(baseline));
  EXPECT_EQ(once.code, 1u) << once.err;
  EXPECT_NE(once.out.find("allocated at MakeOrders"), std::string::npos) << once.out;
  EXPECT_NE(once.out.find("the tracer of allocations stays"), std::string::npos) << once.out;
  EXPECT_TRUE(AgentIsThere(target_.Id(), true, 1000));

  const ToolResult second =
      Attach(scratch_, "--quiet --stacks snapshot " + Pid() + " " + Quoted(scratch_ / "2.log"));
  EXPECT_EQ(second.code, 2u);
  EXPECT_NE(second.err.find("a tracer of allocations runs in this process already"),
            std::string::npos)
      << second.err;

  target_.Do("orders 20");
  const ToolResult again =
      Attach(scratch_, "--quiet --stacks --keep compare " + Pid() + " " + Quoted(baseline));
  const std::size_t both = GroupCount(again.out, "allocated at MakeOrders (StackTarget.cpp:");
  EXPECT_GE(both, GroupCount(once.out, "allocated at MakeOrders (StackTarget.cpp:") + 15) << again.out;
  EXPECT_LE(both, 40u) << again.out;

  const ToolResult stop = Attach(scratch_, "stop " + Pid());
  EXPECT_EQ(stop.code, 0u) << stop.err;
  EXPECT_NE(stop.out.find("the tracer of allocations is removed"), std::string::npos) << stop.out;
  const ToolResult none = Attach(scratch_, "stop " + Pid());
  EXPECT_EQ(none.code, 2u);
  EXPECT_NE(none.err.find("no tracer of allocations runs in this process"), std::string::npos)
      << none.err;
  ExpectNothingLeft();
  // Without a tracer the leaks have no stacks, and the compare says so.
  const ToolResult plain =
      Attach(scratch_, "--quiet --stacks compare " + Pid() + " " + Quoted(baseline));
  EXPECT_NE(plain.out.find("no tracer ran in process"), std::string::npos) << plain.out;
}

TEST_F(AttachStacksTest, TheToolKilledWhileTracingThenStopAndATracerLeftAloneRemovesItself) {
  target_.Do("churn start 2");
  {
    ToolRun run(scratch_, "--quiet --stacks snapshot " + Pid() + " " + Quoted(scratch_ / "k.log"));
    ASSERT_TRUE(AgentIsThere(target_.Id(), true, 60000));
    TerminateProcess(run.Process(), 9);
    run.Finish(20000);
  }
  // Whatever the killed run had got to, stop leaves nothing of it, once
  // the run's agent has given up on its tool.
  ToolResult stop;
  for (int tries = 0; tries < 100; ++tries, Sleep(100)) {
    stop = Attach(scratch_, "stop " + Pid());
    if (stop.err.find("another KestrinAttach run is working") == std::string::npos)
      break;
  }
  EXPECT_TRUE(stop.code == 0u || stop.err.find("no tracer") != std::string::npos) << stop.err;
  ExpectNothingLeft();

  const ToolResult snapshot = Attach(
      scratch_, "--quiet --stacks --stacks-for 1 snapshot " + Pid() + " " + Quoted(scratch_ / "t.log"));
  ASSERT_EQ(snapshot.code, 0u) << snapshot.err;
  EXPECT_TRUE(AgentIsThere(target_.Id(), true, 100));
  ExpectNothingLeft(); // it went by itself, the threads allocating meanwhile
  EXPECT_NE(std::stoul(target_.Do("churn stop")), 0ul);
}

TEST_F(AttachStacksTest, ATargetThatEndsWhileTracedExitsNormally) {
  ASSERT_EQ(Attach(scratch_, "--quiet --stacks snapshot " + Pid() + " " + Quoted(scratch_ / "e.log"))
                .code,
            0u);
  // Threads ended inside a hook at exit may hold the tracer's locks: the
  // ending thread's frees must not wait on them.
  target_.Do("churn start 4");
  target_.Do("orders 5");
  target_.Tell("exit");
  DWORD code = STILL_ACTIVE;
  ASSERT_EQ(WaitForSingleObject(target_.Process(), 30000), WAIT_OBJECT_0);
  GetExitCodeProcess(target_.Process(), &code);
  EXPECT_EQ(code, 0u);
}

} // namespace
