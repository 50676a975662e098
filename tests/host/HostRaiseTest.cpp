// A host's own structured exceptions raised inside a call, through a private
// copy of the real Kestrin.dll: from the report list's methods, from a host
// window procedure while the comparison dispatches (in either pass, and in a
// nested call) and while the result window or the all-clear box is open,
// each a host code or an access violation. The host's own
// frame-based handler around the call must catch exactly its exception, and
// the call must have cleaned up first: no index file left, both logs closed,
// the list's update bracket as the contract says; and many such calls leave
// every resource count where it was.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FaultHost.h"
#include "host/LeakCounters.h"
#include "support/foundation/ScratchDir.h"
#include "support/framework/StructuredGuard.h"
#include "support/framework/UiWatcher.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

namespace kestrin_test {
namespace {

using Lines = std::vector<std::string>;

// The host's own exception: a code of its own with two parameters, or an
// access violation reading an address in the never-mapped first 64 KiB.
constexpr DWORD kHostCode = 0xE0484F53;
const ULONG_PTR kHostArgs[2] = {0x1234, 0xCAFE};
constexpr ULONG_PTR kFaultAddress = 0x24;

enum class Raise { HostCode, Fault };

void RaiseFromHostCode(Raise raise) {
  if (raise == Raise::HostCode) {
    RaiseException(kHostCode, 0, 2, kHostArgs);
    return;
  }
  const volatile int *volatile at = reinterpret_cast<const volatile int *>(kFaultAddress);
  (void)*at;
}

// Called through a pointer, so that every raise comes from one place: the
// address of each exception is the same, whoever calls.
void (*const volatile RaiseInHost)(Raise) = &RaiseFromHostCode;

DWORD CodeOf(Raise raise) {
  return raise == Raise::HostCode ? kHostCode : EXCEPTION_ACCESS_VIOLATION;
}

// The record is the host's exception as it raised it: as the host's handler
// sees it when nothing lies between, address included.
void ExpectOwnException(const std::optional<EXCEPTION_RECORD> &record, Raise raise) {
  ASSERT_TRUE(record.has_value()) << "the host's exception did not reach the host's handler";
  const auto direct = CatchStructured(CodeOf(raise), [raise] { RaiseInHost(raise); });
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(record->ExceptionAddress, direct->ExceptionAddress);
  EXPECT_EQ(record->ExceptionCode, CodeOf(raise));
  ASSERT_EQ(record->NumberParameters, 2u);
  if (raise == Raise::HostCode) {
    EXPECT_EQ(record->ExceptionFlags & EXCEPTION_NONCONTINUABLE, 0u);
    EXPECT_EQ(record->ExceptionInformation[0], kHostArgs[0]);
    EXPECT_EQ(record->ExceptionInformation[1], kHostArgs[1]);
  } else {
    EXPECT_EQ(record->ExceptionInformation[0], 0u) << "a read";
    EXPECT_EQ(record->ExceptionInformation[1], kFaultAddress);
  }
}

// A log of Count entries for distinct unreadable addresses from First on.
Lines Entries(std::uint32_t first, int count) {
  Lines lines;
  for (int i = 0; i < count; ++i)
    lines.push_back(EntryLine(first + static_cast<std::uint32_t>(i) * 4, "size=32"));
  return lines;
}

struct ListCase {
  const char *what;
  const char *method;
  int nth;
  Raise raise;
  int endUpdates; // a BeginUpdate that did not return began nothing to end
};

const ListCase kListCases[] = {
    {"Add raises a host code", "Add", 1, Raise::HostCode, 1},
    {"a later Add faults", "Add", 3, Raise::Fault, 1},
    {"Insert of the header raises", "Insert", 1, Raise::HostCode, 1},
    {"GetCount faults", "GetCount", 1, Raise::Fault, 1},
    {"BeginUpdate raises", "BeginUpdate", 1, Raise::HostCode, 0},
    {"EndUpdate faults", "EndUpdate", 1, Raise::Fault, 1},
};

// Where the window procedure raises: in the first pass (the baseline is
// open), in the second (the later log is open), or inside a nested call that
// the procedure makes from the outer call's dispatch.
enum class Where { FirstPass, SecondPass, NestedDispatch, NestedList };

struct WindowCase {
  const char *what;
  Where where;
  Raise raise;
};

const WindowCase kWindowCases[] = {
    {"first pass, host code", Where::FirstPass, Raise::HostCode},
    {"second pass, fault", Where::SecondPass, Raise::Fault},
    {"nested call's dispatch, host code", Where::NestedDispatch, Raise::HostCode},
    {"nested call's list, fault", Where::NestedList, Raise::Fault},
};

// AnalyzeMemoryAndShow: where the host's window (a message-only window, which
// the library's modal display leaves enabled) raises at a timer tick.
enum class Shown { Comparing, ResultWindow, AllClearBox, PopupMenu };

struct ShowCase {
  const char *what;
  Shown when;
  Raise raise;
};

const ShowCase kShowCases[] = {
    {"under the busy cursor, while comparing", Shown::Comparing, Raise::HostCode},
    {"while the result window is open", Shown::ResultWindow, Raise::HostCode},
    {"while the result window is open, fault", Shown::ResultWindow, Raise::Fault},
    {"while the all-clear box is open", Shown::AllClearBox, Raise::HostCode},
    {"while the result window's popup menu is open", Shown::PopupMenu, Raise::HostCode},
};

// A top-level window of this thread of that class, shown or not.
struct WindowSearch {
  const char *className;
  bool found;
};

BOOL CALLBACK FindWindowOfClass(HWND wnd, LPARAM param) {
  auto *search = reinterpret_cast<WindowSearch *>(param);
  search->found = search->found || WindowClass(wnd) == search->className;
  return TRUE;
}

bool ThreadHasWindowOf(const char *className) {
  WindowSearch search{className, false};
  EnumThreadWindows(GetCurrentThreadId(), FindWindowOfClass, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// This thread is in a menu's loop.
bool MenuShown() {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(GetCurrentThreadId(), &info) && (info.flags & GUI_INMENUMODE) != 0;
}

class HostRaiseTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryA(temp_.c_str(), nullptr));
    ASSERT_NO_FATAL_FAILURE(kestrin_.Load());
    // The long pair lasts long enough that the host's timer ticks in each
    // pass; the short pair, of the same shape, serves the cases that raise
    // after the comparison. The later log adds leaks (list calls) and drops
    // blocks (leftovers).
    WritePair(2000, later_, baseline_);
    WritePair(200, shortLater_, shortBaseline_);
    WriteBytes(innerBaseline_, CrLfLines(Entries(0x1000, 50)));
    WriteBytes(innerLater_, CrLfLines(Entries(0x1010, 50)));
  }
  void TearDown() override { kestrin_.Unload(); }

  static void WritePair(int entries, const std::string &later, const std::string &baseline) {
    Lines baselineLines = Entries(0x1000, entries);
    Lines laterLines(baselineLines.begin() + 5, baselineLines.end());
    for (const std::string &line : Entries(0x8000, 5))
      laterLines.push_back(line);
    WriteBytes(baseline, CrLfLines(baselineLines));
    WriteBytes(later, CrLfLines(laterLines));
  }

  // What every call leaves, whatever left it: no index file, no log held.
  void ExpectCleanedUp(const std::vector<std::string> &logs) {
    EXPECT_EQ(FilesIn(temp_), std::set<std::string>()) << "an index file was left";
    for (const std::string &log : logs)
      EXPECT_TRUE(NobodyHolds(log)) << log << " is still open";
  }

  // One call whose list raises at the case's method, and what it must leave.
  void RunListCase(const ListCase &c) {
    RecordingLines lines;
    lines.ActAt(c.method, c.nth, [&c] { RaiseInHost(c.raise); });
    const auto record = CatchStructured(CodeOf(c.raise), [&] {
      kestrin_.AnalyzeMemory(shortLater_.c_str(), shortBaseline_.c_str(), lines.Interface());
    });
    ExpectOwnException(record, c.raise);
    ExpectCleanedUp({shortLater_, shortBaseline_});
    EXPECT_EQ(lines.CallsOf("BeginUpdate"), 1);
    EXPECT_EQ(lines.CallsOf("EndUpdate"), c.endUpdates);
    EXPECT_FALSE(lines.CalledOutsideUpdate());
    if (c.endUpdates == 1) {
      EXPECT_EQ(lines.Calls().back(), "EndUpdate") << "nothing after the EndUpdate";
    }
  }

  // One AnalyzeMemoryAndShow owned by a host window, whose other window
  // raises where the case says; and what it must leave: no window of the
  // library, the owner enabled, the cursor no longer busy.
  void RunShowCase(const ShowCase &c) {
    TestWindow owner("host", 100, 100, 400, 300);
    SetActiveWindow(owner.Handle());
    HostWindow host;
    std::atomic<bool> raised{false};
    // Only a raise during the comparison needs the long pair.
    const bool during = c.when == Shown::Comparing;
    const std::string &baseline = during ? baseline_ : shortBaseline_;
    const std::string &later = c.when == Shown::AllClearBox ? baseline
                               : during                     ? later_
                                                            : shortLater_;
    host.Every([&] {
      if (raised)
        return false;
      const bool now = c.when == Shown::Comparing      ? !NobodyHolds(baseline)
                       : c.when == Shown::ResultWindow ? ThreadHasWindowOf("TKestrinForm")
                       : c.when == Shown::AllClearBox  ? ThreadHasWindowOf("#32770")
                                                       : MenuShown();
      if (!now)
        return true;
      raised = true;
      RaiseInHost(c.raise);
      return false;
    });
    // Ends the display if the host never raised, so that the test cannot hang.
    UiWatcher watcher([&](UiWatcher &w) {
      if (c.when == Shown::PopupMenu) {
        // The menu of the report's text, as from the keyboard.
        HWND form = w.WaitForWindow("TKestrinForm", nullptr);
        if (form == nullptr)
          return;
        PostMessageA(FindChild(form, "Edit"), WM_CONTEXTMENU, 0, MAKELPARAM(-1, -1));
      }
      w.WaitUntil([&] { return raised.load(); }, "a raise");
    });
    const auto record = CatchStructured(CodeOf(c.raise), [&] {
      kestrin_.AnalyzeMemoryAndShow(later.c_str(), baseline.c_str(), owner.Handle());
    });
    watcher.Finish();
    ExpectOwnException(record, c.raise);
    ExpectCleanedUp({later, baseline});
    EXPECT_FALSE(ThreadHasWindowOf("TKestrinForm")) << "the result window is left";
    EXPECT_FALSE(ThreadHasWindowOf("#32770")) << "the box is left";
    EXPECT_TRUE(IsWindowEnabled(owner.Handle())) << "the owner stays disabled";
    EXPECT_NE(GetCursor(), LoadCursor(nullptr, IDC_WAIT)) << "the cursor is still busy";
    EXPECT_FALSE(MenuShown()) << "the thread is still in menu mode";
  }

  // One call whose host window raises where the case says, and what it must
  // leave (both calls' clean-up when the raise is inside a nested call).
  void RunWindowCase(const WindowCase &c) {
    HostWindow outerHost, innerHost;
    RecordingLines lines, innerLines;
    std::set<std::string> duringInner;
    const std::string &held = c.where == Where::SecondPass ? later_ : baseline_;
    // Once only: the nested call's dispatch must not tick this action again.
    bool acted = false;
    outerHost.Every([&] {
      if (acted)
        return false;
      if (NobodyHolds(held))
        return true;
      acted = true;
      switch (c.where) {
      case Where::FirstPass:
      case Where::SecondPass:
        RaiseInHost(c.raise);
        break;
      case Where::NestedDispatch:
        innerHost.Post([&] {
          duringInner = FilesIn(temp_);
          RaiseInHost(c.raise);
        });
        kestrin_.AnalyzeMemory(innerLater_.c_str(), innerBaseline_.c_str(), innerLines.Interface());
        break;
      case Where::NestedList:
        innerLines.ActAt("Add", 1, [&] {
          duringInner = FilesIn(temp_);
          RaiseInHost(c.raise);
        });
        kestrin_.AnalyzeMemory(innerLater_.c_str(), innerBaseline_.c_str(), innerLines.Interface());
        break;
      }
      ADD_FAILURE() << "the raise returned";
      return false;
    });
    const auto record = CatchStructured(CodeOf(c.raise), [&] {
      kestrin_.AnalyzeMemory(later_.c_str(), baseline_.c_str(), lines.Interface());
    });
    ASSERT_GT(outerHost.Runs(), 0) << "the library never dispatched";
    ExpectOwnException(record, c.raise);
    ExpectCleanedUp({later_, baseline_, innerLater_, innerBaseline_});
    EXPECT_EQ(lines.Calls().back(), "EndUpdate");
    EXPECT_EQ(lines.UpdateDepth(), 0);
    EXPECT_FALSE(lines.CalledOutsideUpdate());
    if (c.where == Where::NestedDispatch || c.where == Where::NestedList) {
      EXPECT_EQ(duringInner.size(), 2u) << "both calls' indexes existed";
      EXPECT_EQ(innerLines.Calls().back(), "EndUpdate");
      EXPECT_EQ(innerLines.UpdateDepth(), 0);
    }
  }

  ScratchDir dir_{"KestrinHostRaise"};
  std::string temp_ = dir_.File("temp");
  std::string later_ = dir_.File("later.log");
  std::string baseline_ = dir_.File("baseline.log");
  std::string shortLater_ = dir_.File("short-later.log");
  std::string shortBaseline_ = dir_.File("short-baseline.log");
  std::string innerLater_ = dir_.File("inner-later.log");
  std::string innerBaseline_ = dir_.File("inner-baseline.log");
  TempFolderScope tempScope_{temp_};
  PrivateKestrin kestrin_{dir_.Path(), "raise"};
};

TEST_F(HostRaiseTest, AListMethodThatRaisesGetsItsExceptionBackAfterTheCleanUp) {
  for (const ListCase &c : kListCases) {
    SCOPED_TRACE(c.what);
    RunListCase(c);
  }
}

TEST_F(HostRaiseTest, AWindowProcedureThatRaisesInTheDispatchGetsItsExceptionBack) {
  for (const WindowCase &c : kWindowCases) {
    SCOPED_TRACE(c.what);
    RunWindowCase(c);
  }
}

TEST_F(HostRaiseTest, AWindowProcedureThatRaisesWhileTheResultIsShownGetsItsExceptionBack) {
  for (const ShowCase &c : kShowCases) {
    SCOPED_TRACE(c.what);
    RunShowCase(c);
  }
}

// Every case again and again: what the calls leave must not add up.
TEST_F(HostRaiseTest, AHundredRaisingCallsLeaveEveryCountWhereItWas) {
  constexpr size_t kListKinds = sizeof kListCases / sizeof kListCases[0];
  constexpr size_t kWindowKinds = sizeof kWindowCases / sizeof kWindowCases[0];
  constexpr size_t kKinds = kListKinds + kWindowKinds + sizeof kShowCases / sizeof kShowCases[0];
  auto call = [&](size_t n) {
    const size_t kind = n % kKinds;
    if (kind < kListKinds)
      RunListCase(kListCases[kind]);
    else if (kind < kListKinds + kWindowKinds)
      RunWindowCase(kWindowCases[kind - kListKinds]);
    else
      RunShowCase(kShowCases[kind - kListKinds - kWindowKinds]);
  };
  // The first rounds settle what is made once (the system's first-use caches).
  for (size_t n = 0; n < 3 * kKinds; ++n)
    call(n);
  std::vector<HANDLE> heaps = kestrin_.Heaps();
  for (HANDLE heap : ProcessHeaps())
    if (std::find(heaps.begin(), heaps.end(), heap) == heaps.end())
      heaps.push_back(heap);
  const ResourceCounts before = TakeCounts(heaps, temp_);
  for (size_t n = 0; n < 100 && !HasFailure(); ++n)
    call(n);
  const ResourceCounts after = TakeCounts(heaps, temp_);
  EXPECT_EQ(CountChanges(before, after), "")
      << "heaps 0 and 1 are the library's; the others belong to the process";
}

// An MSVC host's C++ exception (its code, its three parameters), which the
// library lets pass: its object would live in this frame.
constexpr DWORD kMsvcCppCode = 0xE06D7363;

void ThrowAsMsvcDoes() {
  const ULONG_PTR args[3] = {0x19930520, 0, 0};
  RaiseException(kMsvcCppCode, EXCEPTION_NONCONTINUABLE, 3, args);
}

// Thrown in a list method or a host window procedure, and caught outside
// the call by a frame handler that unwinds to its own frame, as an MSVC
// catch does: the library's frames go without their destructors. What the
// call set up in the process must go with them (the index file, the open
// logs, the disabled windows, the busy cursor, the hook and the scope of a
// modal loop, the result window and the box), and the next calls work.
TEST_F(HostRaiseTest, AnMsvcCatchOutsideTheCallLeavesNothingOfItAndTheNextCallsWork) {
  struct Case {
    const char *what;
    std::optional<Shown> when; // empty: Add throws
  };
  const Case cases[] = {
      {"Add throws", std::nullopt},
      {"under the busy cursor, while comparing", Shown::Comparing},
      {"while the result window is open", Shown::ResultWindow},
  };
  // (In the loops of the all-clear box and of the popup menu, Wine's own
  // handler around the message filter ends an exception that passes the
  // library: it never reaches the host there.)
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestWindow owner("host", 100, 100, 400, 300);
    SetActiveWindow(owner.Handle());
    HostWindow host;
    std::atomic<bool> thrown{false};
    RecordingLines lines;
    std::optional<EXCEPTION_RECORD> caught;
    if (!c.when) {
      lines.ActAt("Add", 1, [&] {
        thrown = true;
        ThrowAsMsvcDoes();
      });
      caught = CatchStructured(kMsvcCppCode, [&] {
        kestrin_.AnalyzeMemory(later_.c_str(), baseline_.c_str(), lines.Interface());
      });
    } else {
      host.Every([&] {
        if (thrown)
          return false;
        const bool now = *c.when == Shown::Comparing      ? !NobodyHolds(baseline_)
                         : *c.when == Shown::ResultWindow ? ThreadHasWindowOf("TKestrinForm")
                         : *c.when == Shown::AllClearBox  ? ThreadHasWindowOf("#32770")
                                                          : MenuShown();
        if (!now)
          return true;
        thrown = true;
        ThrowAsMsvcDoes();
        return false;
      });
      UiWatcher watcher([&](UiWatcher &w) {
        if (*c.when == Shown::PopupMenu) {
          HWND form = w.WaitForWindow("TKestrinForm", nullptr);
          if (form == nullptr)
            return;
          PostMessageA(FindChild(form, "Edit"), WM_CONTEXTMENU, 0, MAKELPARAM(-1, -1));
        }
        w.WaitUntil([&] { return thrown.load(); }, "a throw");
      });
      const std::string &later = *c.when == Shown::AllClearBox ? baseline_ : later_;
      caught = CatchStructured(kMsvcCppCode, [&] {
        kestrin_.AnalyzeMemoryAndShow(later.c_str(), baseline_.c_str(), owner.Handle());
      });
      watcher.Finish();
    }
    ASSERT_TRUE(caught.has_value()) << "the C++ exception did not reach the host's catch";
    ExpectCleanedUp({later_, baseline_});
    EXPECT_TRUE(IsWindowEnabled(owner.Handle())) << "the owner stays disabled";
    EXPECT_FALSE(ThreadHasWindowOf("TKestrinForm")) << "the result window is left";
    EXPECT_FALSE(ThreadHasWindowOf("#32770")) << "the box is left";
    EXPECT_NE(GetCursor(), LoadCursor(nullptr, IDC_WAIT)) << "the cursor is still busy";
    EXPECT_FALSE(MenuShown()) << "the thread is still in menu mode";
    // The next calls: one whose host window raises in the dispatch (the
    // scope list is walked), one whose list raises, and one that reports.
    RunWindowCase(kWindowCases[0]);
    RunListCase(kListCases[0]);
    RecordingLines next;
    EXPECT_EQ(kestrin_.AnalyzeMemory(later_.c_str(), baseline_.c_str(), next.Interface()), 0);
    EXPECT_EQ(next.Lines().size(), 14u)
        << "5 leaks and 5 left over, their headers, two empty lines";
    ExpectCleanedUp({later_, baseline_});
  }
}

// The library's own error from a nested call, let through by the host's
// window procedure, reaches the host as that error, texts and all.
TEST_F(HostRaiseTest, ANestedCallsErrorLetThroughTheDispatchIsTheLibrarysErrorStill) {
  const std::string missing = dir_.File("missing.log");
  HostWindow host;
  host.Post([&] { kestrin_.AnalyzeMemory(missing.c_str(), baseline_.c_str(), nullptr); });
  RecordingLines lines;
  const auto error = CatchKestrinError(
      [&] { kestrin_.AnalyzeMemory(later_.c_str(), baseline_.c_str(), lines.Interface()); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->className, "EWin32Error");
  EXPECT_EQ(FirstLine(error->message), "报告列表操作错误");
  EXPECT_EQ(error->errorCode, static_cast<unsigned long>(E_POINTER));
  ExpectCleanedUp({later_, baseline_});
  EXPECT_EQ(lines.UpdateDepth(), 0);
}

} // namespace
} // namespace kestrin_test
