// What KestrinAttach and its agent accept from each other: the report-list
// operations the tool applies, the request the agent takes, the owner line
// of a log, and the leaks' stacks the tool takes. Neither side trusts a
// length or an index of the other.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "tools/attach/agent/AgentChannel.h"
#include "tools/attach/protocol/AttachProtocol.h"
#include "tools/attach/agent/AgentLeakStacks.h"
#include "tools/attach/tool/LeakNotes.h"
#include "tools/attach/tool/LeakStacks.h"
#include "tools/attach/tool/RemoteAgent.h"
#include "tools/attach/tool/ToolChannel.h"

using namespace kestrin_attach;

namespace {

// One TAttachLineOp record: Index, a length field (Declared, or the text's
// own length), and the text.
std::string Op(std::int32_t index, const std::string &text, std::int64_t declared = -1) {
  // A negative declared length means the text's real size. The parameter is 64 bits wide so that
  // 0xFFFFFFFF stays a positive value and reaches the length field as it is.
  const TAttachLineOp op = {
      index,
      static_cast<std::uint32_t>(declared < 0 ? static_cast<std::int64_t>(text.size()) : declared)};
  // The header goes in as raw memory and the text follows with no terminator, so several results
  // can be joined into one payload. Op(kAttachAppend, "abc", 4) claims four bytes but carries
  // three.
  std::string bytes(reinterpret_cast<const char *>(&op), sizeof(op));
  return bytes + text;
}

TEST(AttachProtocolTest, LineOperationsBuildTheListOrAreRefused) {
  struct Case {
    const char *what;
    std::string payload;
    std::vector<std::string> expected; // empty with refused
    bool refused;
  };
  // After these two appends the list holds two lines, so index 2 is the end and still allowed,
  // while 3 is the first index refused.
  const std::string two = Op(kAttachAppend, "a") + Op(kAttachAppend, "b");
  // The wrapping length guards the bounds check itself: in 32-bit arithmetic 4 + 0xFFFFFFFF is 3,
  // which would seem to fit. The cut record leaves three bytes after two whole operations, too few
  // for another header.
  const Case cases[] = {
      {"appends, then an insert at the front", two + Op(0, "first"), {"first", "a", "b"}, false},
      {"an insert at the end", two + Op(2, "end"), {"a", "b", "end"}, false},
      {"an empty line, and text with a NUL",
       Op(kAttachAppend, "") + Op(kAttachAppend, std::string("x\0y", 3)),
       {"", std::string("x\0y", 3)},
       false},
      {"nothing", "", {}, false},
      {"an index past the end", two + Op(3, "late"), {}, true},
      {"a negative index", Op(-2, "x"), {}, true},
      {"a length past the payload", Op(kAttachAppend, "abc", 4), {}, true},
      {"a length that wraps around", Op(kAttachAppend, "abc", 0xFFFFFFFF), {}, true},
      {"a cut record", two + std::string("\x01\x00\x00", 3), {}, true},
  };
  for (const Case &c : cases) {
    // Each case starts from an empty list, since an index is judged against the lines added so
    // far.
    std::vector<std::string> report;
    if (c.refused) {
      // Only the exception is checked; what the list holds after a refusal is left open.
      EXPECT_THROW(ApplyLineOps(c.payload, report), TAttachError) << c.what;
      continue;
    }
    EXPECT_NO_THROW(ApplyLineOps(c.payload, report)) << c.what;
    EXPECT_EQ(report, c.expected) << c.what;
  }
}

TEST(AttachProtocolTest, TheAgentTakesOnlyAWellFormedRequest) {
  TAttachRequest good = {};
  good.Magic = kAttachMagic;
  good.Version = kAttachVersion;
  good.Command = static_cast<std::uint32_t>(TAttachCommand::Compare);
  std::wcscpy(good.LogName, L"C:\\logs\\\u8ba2\u5355.log");
  struct Case {
    const char *what;
    void (*spoil)(TAttachRequest &);
    const wchar_t *says;
  };
  const Case cases[] = {
      {"another magic", [](TAttachRequest &r) { r.Magic ^= 1; }, L"malformed"},
      {"another version", [](TAttachRequest &r) { r.Version = kAttachVersion + 1; }, L"malformed"},
      {"no such command",
       [](TAttachRequest &r) {
         r.Command = static_cast<std::uint32_t>(TAttachCommand::Stop) + 1;
       },
       L"malformed"},
      {"an unknown flag", [](TAttachRequest &r) { r.Flags = kAttachFlags + 1; }, L"malformed"},
      {"stacks for no time",
       [](TAttachRequest &r) {
         r.Flags = kAttachStacks;
         r.StacksFor = 0;
       },
       L"malformed"},
      {"a name without its end",
       [](TAttachRequest &r) { std::fill(std::begin(r.LogName), std::end(r.LogName), L'x'); },
       L"malformed"},
      // Thai has no form in the Chinese code page the tests run in.
      {"a name the process's code page cannot write",
       [](TAttachRequest &r) { std::wcscpy(r.LogName, L"C:\\logs\\\u0e01.log"); },
       L"the file name C:\\logs\\\u0e01.log cannot be written in the process's code page"},
  };
  kestrin_agent::TAgentError error;
  char name[kMaxAttachAnsiPath];
  ASSERT_TRUE(kestrin_agent::TAgentChannel::CheckRequest(good, name, error));
  EXPECT_EQ(std::string(name), "C:\\logs\\订单.log"); // GBK, as the narrow literal
  for (const Case &c : cases) {
    TAttachRequest request = good;
    c.spoil(request);
    EXPECT_FALSE(kestrin_agent::TAgentChannel::CheckRequest(request, name, error)) << c.what;
    EXPECT_NE(std::wstring(error.Text()).find(c.says), std::wstring::npos) << c.what;
  }
}

TEST(AttachProtocolTest, TheOwnerLineNamesTheProcessAndNothingElseReadsAsOne) {
  // The owners cover a zero start time, both fields with all bits set, which gives the longest
  // numbers for the buffer, and an ordinary pair.
  for (const TLogOwner owner : {TLogOwner{1, 0}, TLogOwner{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
                                TLogOwner{196, 0x01DD91E7586471F6ull}}) {
    char text[kLogOwnerMax] = {};
    const int length = FormatLogOwner(owner, text);
    // Stops the test before length - 2 is used as an offset and a size; a zero or negative length
    // would turn into a huge size_t.
    ASSERT_GT(length, 2);
    EXPECT_EQ(std::string(text + length - 2, 2), "\r\n");
    TLogOwner read = {};
    // The parser takes the line without its end, so the two bytes of CR LF are dropped first.
    ASSERT_TRUE(ParseLogOwner(std::string(text, static_cast<std::size_t>(length) - 2), &read));
    EXPECT_EQ(read.ProcessId, owner.ProcessId);
    EXPECT_EQ(read.StartTime, owner.StartTime);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)).find('\t'), std::string::npos)
        << "a tab could make the comparison take it for a block";
  }
  // Most of these are one step from a valid line: a start time of 15 digits instead of 16,
  // lower-case digits, trailing words, a process id that is no number, or a small first letter.
  const char *const notOwners[] = {
      "",
      "01DC0370\t      20 ",
      "Kestrin heap log of process 196",
      "Kestrin heap log of process 196 started 01DD91E7586471F",
      "Kestrin heap log of process 196 started 01DD91E7586471F6 and more",
      "Kestrin heap log of process 196 started 01dd91e7586471f6",
      "Kestrin heap log of process x started 01DD91E7586471F6",
      "kestrin heap log of process 196 started 01DD91E7586471F6",
  };
  for (const char *line : notOwners) {
    TLogOwner read = {};
    EXPECT_FALSE(ParseLogOwner(line, &read)) << line;
  }
}

// The names of a comparison's logs are made in one place for the tool and
// the agent; what reads them back takes nothing else for one.
TEST(AttachProtocolTest, ComparisonLogNamesAreMadeAndReadBackOneWay) {
  char name[MAX_PATH];
  ASSERT_TRUE(FormatCompareLog(name, sizeof(name), "C:\\Temp\\", 1234, 56,
                               TCompareLog::BaselineResidual));
  EXPECT_STREQ(name, "C:\\Temp\\KestrinAttach-1234-56-baseline.log");
  char small[24];
  EXPECT_FALSE(FormatCompareLog(small, sizeof(small), "C:\\Temp\\", 1, 2, TCompareLog::Later));
  const struct {
    const char *name;
    bool theirs;
    std::uint32_t process;
  } cases[] = {
      {"KestrinAttach-1234-56.log", true, 1234},
      {"KestrinAttach-4294967295-1-later.log", true, 4294967295u},
      {"KestrinAttach-7-8-baseline.log", true, 7},
      {"KestrinAttach-4294967296-1.log", false, 0},
      {"KestrinAttach-12.log", false, 0},
      {"KestrinAttach-1-2.txt", false, 0},
      {"KestrinAttach-1-2-other.log", false, 0},
      {"KestrinAttach-x-2.log", false, 0},
      {"kestrinattach-1-2.log", false, 0},
  };
  for (const auto &c : cases) {
    std::uint32_t process = 0;
    EXPECT_EQ(ParseCompareLogProcess(c.name, process), c.theirs) << c.name;
    if (c.theirs) {
      EXPECT_EQ(process, c.process) << c.name;
    }
  }
}

} // namespace

namespace {

template <class T> void Put(std::string &payload, const T &record) {
  payload.append(reinterpret_cast<const char *>(&record), sizeof(record));
}

std::string FrameName(std::uint32_t address, std::uint16_t flags, const std::string &text) {
  std::string payload;
  Put(payload, TAttachFrameName{address, flags, static_cast<std::uint16_t>(text.size())});
  return payload + text;
}

} // namespace

// A leak's site begins at its first frame outside the allocator; its stack
// is every frame; a block without a stack says so.
TEST(AttachProtocolTest, TheLeaksStacksNameEachLeaksSite) {
  TLeakStacks stacks;
  std::string blocks;
  Put(blocks, TAttachBlockStack{0x1000, 7});
  stacks.AddBlockStacks(blocks, 2);
  std::string frames;
  Put(frames, TAttachStack{7, 5});
  for (std::uint32_t frame : {0x10u, 0x20u, 0x30u, 0x40u, 0x50u})
    Put(frames, frame);
  stacks.AddStacks(frames);
  stacks.AddFrameNames(FrameName(0x10, kFrameInAllocator, "malloc msvcrt.dll+0x10") +
                       FrameName(0x20, kFrameInAllocator, "operator new(unsigned int)") +
                       FrameName(0x30, 0, "MakeOrders (Orders.cpp:12)") +
                       FrameName(0x40, 0, "main (Orders.cpp:40)"));
  EXPECT_EQ(stacks.SiteOf(0x1000),
            "MakeOrders (Orders.cpp:12) ← main (Orders.cpp:40) ← 00000050");
  EXPECT_EQ(stacks.FramesOf(0x1000).size(), 5u);
  EXPECT_EQ(stacks.FramesOf(0x1000)[0], "malloc msvcrt.dll+0x10");
  EXPECT_EQ(stacks.SiteOf(0x2000), kNoStackRecorded);
}

TEST(AttachProtocolTest, TheToolRefusesStacksMalformedOrBeyondTheReport) {
  const auto blockStacks = [](int count) {
    std::string payload;
    for (int i = 0; i < count; ++i)
      Put(payload, TAttachBlockStack{static_cast<std::uint32_t>(0x1000 + 16 * i), 1});
    return payload;
  };
  const auto stack = [](std::uint32_t id, std::uint32_t count, std::uint32_t frames) {
    std::string payload;
    Put(payload, TAttachStack{id, count});
    for (std::uint32_t i = 0; i < frames; ++i)
      Put(payload, i);
    return payload;
  };
  struct Case {
    const char *what;
    std::string blocks, stacks, names;
  };
  const Case cases[] = {
      {"more blocks than leak lines", blockStacks(3), "", ""},
      {"a cut block entry", blockStacks(1).substr(0, 5), "", ""},
      {"more frames than a stack has", blockStacks(1), stack(1, kAttachStackFrames + 1, 17), ""},
      {"frames past the message's end", blockStacks(1), stack(1, 4, 3), ""},
      {"more stacks than blocks", blockStacks(1), stack(1, 1, 1) + stack(2, 1, 1), ""},
      {"an id sent twice", blockStacks(2), stack(1, 1, 1) + stack(1, 1, 1), ""},
      {"a name past the message's end", blockStacks(1), stack(1, 1, 1),
       FrameName(0, 0, "main").substr(0, 10)},
      {"a name longer than its limit", blockStacks(1), stack(1, 1, 1),
       FrameName(0, 0, std::string(kMaxFrameName + 1, 'x'))},
      {"more names than frames", blockStacks(1), stack(1, 1, 1),
       FrameName(0, 0, "a") + FrameName(1, 0, "b")},
  };
  for (const Case &c : cases) {
    TLeakStacks stacks;
    EXPECT_THROW(
        {
          stacks.AddBlockStacks(c.blocks, 2);
          stacks.AddStacks(c.stacks);
          stacks.AddFrameNames(c.names);
        },
        TAttachError)
        << c.what;
  }
}

// A block's note and a heap's name from the agent: taken when well formed,
// their control bytes shown as '?'; refused when cut, too long, or more
// than the report has leak lines.
TEST(AttachProtocolTest, TheToolTakesNotesAndHeapNamesOnlyWellFormedAndWithinTheReport) {
  const auto note = [](std::uint32_t address, const std::string &line, const std::string &type) {
    std::string payload;
    Put(payload, TAttachBlockNote{address, 24, static_cast<std::uint16_t>(line.size()),
                                  static_cast<std::uint16_t>(type.size())});
    return payload + line + type;
  };
  const auto heap = [](std::uint32_t handle, const std::string &name) {
    std::string payload;
    Put(payload, TAttachHeapName{handle, static_cast<std::uint32_t>(name.size())});
    return payload + name;
  };
  TLeakNotes notes;
  notes.AddNotes(note(0x1000, "C++ object app::Circle", "app::Circle") +
                     note(0x2000, std::string("text \"a\x01\tb\""), ""),
                 2);
  notes.AddHeapNames(heap(0x30000, "the C run-time's heap, msvcrt.dll"), 2);
  ASSERT_NE(notes.NoteOf(0x1000), nullptr);
  EXPECT_EQ(notes.NoteOf(0x1000)->line, "C++ object app::Circle");
  EXPECT_EQ(notes.NoteOf(0x1000)->type, "app::Circle");
  EXPECT_EQ(notes.NoteOf(0x1000)->size, 24u);
  EXPECT_EQ(notes.NoteOf(0x2000)->line, "text \"a??b\"");
  EXPECT_EQ(notes.NoteOf(0x3000), nullptr);
  EXPECT_EQ(notes.HeapName(0x30000), "the C run-time's heap, msvcrt.dll");
  EXPECT_EQ(notes.HeapName(0x40000), "");

  struct Case {
    const char *what;
    std::string notes, heaps;
  };
  const Case cases[] = {
      {"more notes than leak lines", note(1, "a", "") + note(2, "b", "") + note(3, "c", ""), ""},
      {"a cut note head", note(1, "a", "").substr(0, 5), ""},
      {"a note past the message's end", note(1, "abcdef", "").substr(0, 14), ""},
      {"a note longer than its limit", note(1, std::string(kMaxNoteText + 1, 'x'), ""), ""},
      {"a cut heap name", "", heap(1, "abc").substr(0, 9)},
      {"a heap name longer than its limit", "", heap(1, std::string(kMaxHeapName + 1, 'x'))},
      {"more heap names than leak lines", "", heap(1, "a") + heap(2, "b") + heap(3, "c")},
  };
  for (const Case &c : cases) {
    TLeakNotes refused;
    EXPECT_THROW(
        {
          refused.AddNotes(c.notes, 2);
          refused.AddHeapNames(c.heaps, 2);
        },
        TAttachError)
        << c.what;
  }
}

TEST(AttachProtocolTest, TheAllocatorsOwnFramesAreKnownByModuleAndFunction) {
  const struct {
    const char *module, *function;
    bool inAllocator;
  } cases[] = {
      {"NTDLL.DLL", "RtlAllocateHeap", true},   {"msvcrt.dll", "malloc", true},
      {"KernelBase.dll", "LocalAlloc", true},   {"Orders.exe", "operator new(unsigned int)", true},
      {"Orders.exe", "malloc", true},           {"Orders.exe", "MakeOrders", false},
      {"comctl32.dll", "Alloc", false},         {"Orders.exe", "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kestrin_agent::InAllocator(c.module, c.function), c.inAllocator)
        << c.module << " " << c.function;
}
