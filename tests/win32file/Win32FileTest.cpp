// TWin32File's settings, opening and closing, events and sharing, on the real
// Win32 file API.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/foundation/ScratchDir.h"
#include "support/win32file/TestFiles.h"
#include "win32file/VonkWin.h"

using namespace kestrin;
using kestrin_test::ScratchDir;

namespace {

// Applies steps such as "C+ A+ R+": a letter for the option (R ReadOnly,
// X Exclusive, T Temporary, A AutoDelete, C TrucExisting, N RandomAccess,
// S SequentialScan), then + to set it or - to clear it.
void ApplySteps(TWin32File &file, const std::string &steps) {
  // Each step takes three characters, the last one being the space before the next step. "C+ A+
  // R+" has 8 characters, so i runs through 0, 3 and 6. The last step needs no trailing space, and
  // an empty string applies nothing.
  for (std::size_t i = 0; i + 1 < steps.size(); i += 3) {
    const bool value = steps[i + 1] == '+';
    switch (steps[i]) {
    case 'R':
      file.SetReadOnly(value);
      break;
    case 'X':
      file.SetExclusive(value);
      break;
    case 'T':
      file.SetTemporary(value);
      break;
    case 'A':
      file.SetAutoDelete(value);
      break;
    case 'C':
      file.SetTrucExisting(value);
      break;
    case 'N':
      file.SetRandomAccess(value);
      break;
    case 'S':
      file.SetSequentialScan(value);
      break;
    default:
      // An unknown letter fails the test but does not stop the loop, so the remaining steps still
      // run.
      ADD_FAILURE() << "bad step " << steps;
    }
  }
}

// Records every event with the open state it saw.
struct EventLog {
  std::vector<std::string> seen;
  void Attach(TWin32File &file) {
    // Builds one callback for each event name. The open state is read when the event fires, not
    // when the log is attached, so an entry shows on which side of the state change the event
    // came.
    auto note = [this](const char *name) {
      return [this, name](TWin32File *sender) {
        seen.push_back(std::string(name) + (sender->Active() ? "(open)" : "(closed)"));
      };
    };
    file.OnBeforeOpen = note("BeforeOpen");
    file.OnAfterOpen = note("AfterOpen");
    file.OnBeforeClose = note("BeforeClose");
    file.OnAfterClose = note("AfterClose");
  }
};

// The state flips between the two events: BeforeOpen still sees a closed file and AfterOpen an
// open one. Closing mirrors this.
const std::vector<std::string> kOpenEvents = {"BeforeOpen(closed)", "AfterOpen(open)"};
const std::vector<std::string> kCloseEvents = {"BeforeClose(open)", "AfterClose(closed)"};

// Only EWin32FileError is turned into text. Another exception type passes through and fails the
// calling test, and a body that raises nothing yields a marker text that matches no expected
// message.
template <class Body> std::string FileErrorText(Body body) {
  try {
    body();
  } catch (const EWin32FileError &e) {
    return e.Message();
  }
  return "(nothing raised)";
}

} // namespace

TEST(Win32File, StartsClosedWithOnlyExclusiveSet) {
  TWin32File file(nullptr);
  // Comparing the whole option word also catches a stray bit that has no getter checked below.
  EXPECT_EQ(DWORD(kOptExclusive), file.Options());
  EXPECT_TRUE(file.Exclusive());
  EXPECT_FALSE(file.ReadOnly() || file.Temporary() || file.AutoDelete() || file.TrucExisting() ||
               file.RandomAccess() || file.SequentialScan());
  EXPECT_FALSE(file.Active());
  EXPECT_EQ(nullptr, file.Handle());
  EXPECT_EQ(0u, file.Size());
  EXPECT_EQ(0u, file.Position());
  EXPECT_TRUE(file.Eof());
  EXPECT_EQ("", file.FileName());
}

TEST(Win32File, OptionSettersFollowTheirExclusionRules) {
  struct Case {
    const char *steps;
    DWORD expected;
  };
  const DWORD X = kOptExclusive;
  // Setting ReadOnly clears both TrucExisting and AutoDelete, and setting either of those clears
  // ReadOnly. In "C+ A+ R+ C+", R+ drops C and A, then C+ drops R, which leaves TrucExisting
  // alone. RandomAccess and SequentialScan replace each other, and clearing one does not bring
  // back the other: "N+ S+ S-" ends with neither. Temporary and Exclusive take no part in these
  // rules.
  const Case cases[] = {
      {"C+ A+ R+", X | kOptReadOnly},
      {"C+ A+ R+ C+", X | kOptTrucExisting},
      {"R+ A+", X | kOptAutoDelete},
      {"C+ A+ C-", X | kOptAutoDelete},
      {"R+ R-", X},
      {"N+ S+", X | kOptSequentialScan},
      {"S+ N+", X | kOptRandomAccess},
      {"N+ S+ S-", X},
      {"T+ R+", X | kOptTemporary | kOptReadOnly},
      {"X- T+ T-", 0},
      {"R+ N+ X-", kOptReadOnly | kOptRandomAccess},
  };
  for (const Case &c : cases) {
    // A new object for each row starts with Exclusive set, which is why X appears in each expected
    // value except in the rows that contain X-.
    TWin32File file(nullptr);
    ApplySteps(file, c.steps);
    EXPECT_EQ(c.expected, file.Options()) << c.steps;
  }
}

TEST(Win32File, SettersAssertWhileTheFileIsOpen) {
  ScratchDir dir;
  TWin32File file(nullptr);
  // The two flags after the name are read-only, then exclusive.
  file.Open(dir.File("a.dat"), false, true);
  const DWORD before = file.Options();
  // "R-" asks for the value the file already has, since it was opened writable. The setters must
  // raise for being called on an open file, not only when the value would change.
  for (const char *steps : {"R+", "R-", "X-", "T+", "A+", "C+", "N+", "S+"}) {
    try {
      ApplySteps(file, steps);
      ADD_FAILURE() << steps << " passed on an open file";
    } catch (const EAssertionFailed &e) {
      // A result of 0 from find means the message begins with this text. The line number after it
      // is left unchecked, because it moves with edits to the source.
      EXPECT_EQ(0u, e.Message().find("Assertion failure (VonkWin, line ")) << e.Message();
    }
  }
  EXPECT_THROW(file.SetFileName(dir.File("b.dat")), EAssertionFailed);
  TWin32File other(nullptr);
  other.SetFileName(dir.File("c.dat"));
  EXPECT_THROW(file.CopySettings(&other), EAssertionFailed);
  // The assertion has to come before any assignment, so the options, the name and the open state
  // are all as they were before the refused calls.
  EXPECT_EQ(before, file.Options());
  EXPECT_EQ(dir.File("a.dat"), file.FileName());
  EXPECT_TRUE(file.Active());
}

TEST(Win32File, OpenCreatesAMissingWritableFile) {
  ScratchDir dir;
  TWin32File file(nullptr);
  file.Open(dir.File("new.dat"), false, true);
  EXPECT_TRUE(file.Active());
  EXPECT_NE(nullptr, file.Handle());
  EXPECT_EQ(0u, file.Size());
  file.Close();
  EXPECT_TRUE(kestrin_test::PathExists(dir.File("new.dat")));
}

TEST(Win32File, OpenKeepsOrCutsAnExistingFile) {
  ScratchDir dir;
  const std::string name = dir.File("old.dat");
  kestrin_test::WriteBytes(name, "0123456789");
  {
    // Each block destroys its file object at the end, which releases the handle. Otherwise the
    // next block's open would meet a sharing violation.
    TWin32File file(nullptr);
    file.Open(name, true, false);
    EXPECT_EQ(10u, file.Size());
    EXPECT_TRUE(file.ReadOnly());
    EXPECT_FALSE(file.Exclusive());
  }
  {
    TWin32File file(nullptr);
    file.Open(name, false, true);
    EXPECT_EQ(10u, file.Size());
  }
  {
    TWin32File file(nullptr);
    file.SetFileName(name);
    // Opening for writing alone keeps the 10 bytes, as the block above shows. This option is what
    // cuts the file to 0.
    file.SetTrucExisting(true);
    file.SetActive(true);
    EXPECT_EQ(0u, file.Size());
  }
  // Asks the disk as well, so that a size reset only inside the object would not pass.
  EXPECT_EQ(0u, kestrin_test::FileSizeOnDisk(name));
}

TEST(Win32File, RefusesToOpenWithoutAnExistingFileOrName) {
  ScratchDir dir;
  struct Case {
    std::string name;
    bool readOnly;
    std::string expected;
  };
  // A folder counts as a missing file when opened read-only. An empty name is refused in both
  // modes, before any question of creating a file arises.
  const Case cases[] = {
      {dir.File("missing.log"), true, "文件 " + dir.File("missing.log") + " 不存在"},
      {dir.Path(), true, "文件 " + dir.Path() + " 不存在"},
      {"", true, "文件名没有指定"},
      {"", false, "文件名没有指定"},
  };
  for (const Case &c : cases) {
    TWin32File file(nullptr);
    EventLog log;
    log.Attach(file);
    EXPECT_EQ(c.expected, FileErrorText([&] { file.Open(c.name, c.readOnly, false); }));
    EXPECT_FALSE(file.Active());
    // These refusals come before BeforeOpen, unlike a refusal by the system, which comes after it.
    EXPECT_TRUE(log.seen.empty()) << c.name;
  }
  EXPECT_FALSE(kestrin_test::PathExists(dir.File("missing.log")));
}

TEST(Win32File, ReportsTheSystemsRefusalToOpen) {
  ScratchDir dir;
  TWin32File file(nullptr);
  EventLog log;
  log.Attach(file);
  // A writable open does not demand an existing file, so the folder's name gets as far as the
  // system call. The error must therefore be the kind that carries a system code, and the first
  // handler rejects the other kind.
  try {
    file.Open(dir.Path(), false, true); // a folder cannot be opened for writing
    FAIL() << "a folder was opened";
  } catch (const EWin32FileError &e) {
    FAIL() << e.Message();
  } catch (const EWin32Error &e) {
    // 5 is ERROR_ACCESS_DENIED.
    EXPECT_EQ(5u, e.ErrorCode());
    EXPECT_EQ("打开文件 " + dir.Path() + " 错误\r\n错误号：5\r\n错误信息：访问被拒绝。",
              e.Message());
  }
  EXPECT_FALSE(file.Active());
  EXPECT_EQ(nullptr, file.Handle());
  EXPECT_EQ(std::vector<std::string>{"BeforeOpen(closed)"}, log.seen);
}

// Sharing: a second holder only when both hold the file read-only, and never
// while another handle may write it.
TEST(Win32File, SharesAFileOnlyBetweenReaders) {
  ScratchDir dir;
  const std::string name = dir.File("shared.dat");
  kestrin_test::WriteBytes(name, "abc");
  struct Case {
    bool firstReadOnly, secondReadOnly, secondOpens;
  };
  const Case cases[] = {
      {true, true, true},
      {true, false, false},
      {false, true, false},
      {false, false, false},
  };
  for (const Case &c : cases) {
    // Both objects are destroyed at the end of each pass, so no handle from one row can affect the
    // next.
    TWin32File first(nullptr), second(nullptr);
    first.Open(name, c.firstReadOnly, false);
    if (c.secondOpens) {
      second.Open(name, c.secondReadOnly, false);
      EXPECT_TRUE(second.Active());
      continue;
    }
    try {
      second.Open(name, c.secondReadOnly, true);
      ADD_FAILURE() << c.firstReadOnly << c.secondReadOnly << ": opened twice";
    } catch (const EWin32Error &e) {
      // 32 is ERROR_SHARING_VIOLATION.
      EXPECT_EQ(32u, e.ErrorCode());
      EXPECT_EQ("打开文件 " + name + " 错误\r\n错误号：32\r\n错误信息：共享冲突。", e.Message());
    }
    EXPECT_FALSE(second.Active());
  }
}

TEST(Win32File, CannotReadAFileAnotherHandleHoldsForWriting) {
  ScratchDir dir;
  const std::string name = dir.File("busy.log");
  kestrin_test::WriteBytes(name, "line\r\n");
  // The writer shares both reading and writing, so its own share mode does not stand in the way.
  // The refusal comes from the share mode TWin32File asks for, which does not tolerate a handle
  // that already has write access.
  kestrin_test::RawHandle writer(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 OPEN_EXISTING);
  ASSERT_TRUE(writer.Valid());
  TWin32File file(nullptr);
  try {
    file.Open(name, true, false);
    FAIL() << "opened while another handle writes";
  } catch (const EWin32Error &e) {
    EXPECT_EQ(32u, e.ErrorCode());
  }
  EXPECT_FALSE(file.Active());
}

TEST(Win32File, OpenOnAnOpenFileNamesTheNewFileAndChangesNothing) {
  ScratchDir dir;
  TWin32File file(nullptr);
  file.Open(dir.File("first.dat"), false, true);
  const HANDLE handle = file.Handle();
  EventLog log;
  log.Attach(file);
  // The second call differs from the first in name and in both flags, so the checks below would
  // notice if any of them were stored before the refusal.
  EXPECT_EQ("文件 " + dir.File("second.dat") + " 已经打开",
            FileErrorText([&] { file.Open(dir.File("second.dat"), true, false); }));
  EXPECT_EQ(handle, file.Handle());
  EXPECT_EQ(dir.File("first.dat"), file.FileName());
  EXPECT_FALSE(file.ReadOnly());
  EXPECT_TRUE(file.Exclusive());
  EXPECT_TRUE(log.seen.empty());
  EXPECT_FALSE(kestrin_test::PathExists(dir.File("second.dat")));
}

TEST(Win32File, EventsFireInOrderAndNotForCallsThatChangeNothing) {
  ScratchDir dir;
  TWin32File file(nullptr);
  EventLog log;
  log.Attach(file);
  file.SetFileName(dir.File("events.dat"));

  file.Close();
  file.SetActive(false);
  EXPECT_TRUE(log.seen.empty());

  file.SetActive(true);
  EXPECT_EQ(kOpenEvents, log.seen);
  log.seen.clear();
  file.SetActive(true);
  // InternalOpen on an open file returns quietly, whereas Open raises, as the test above shows.
  file.InternalOpen();
  EXPECT_TRUE(log.seen.empty());

  file.SetActive(false);
  EXPECT_EQ(kCloseEvents, log.seen);
  log.seen.clear();
  file.Close();
  EXPECT_TRUE(log.seen.empty());

  // From the closed state InternalOpen fires the same pair of events as SetActive(true), so the
  // log now holds four entries.
  file.InternalOpen();
  file.Close();
  std::vector<std::string> both = kOpenEvents;
  both.insert(both.end(), kCloseEvents.begin(), kCloseEvents.end());
  EXPECT_EQ(both, log.seen);
}

TEST(Win32File, AFailingBeforeOpenStopsTheOpenAndAFailingAfterOpenLeavesItOpen) {
  ScratchDir dir;
  const std::string name = dir.File("ev.dat");
  kestrin_test::WriteBytes(name, "12345");
  TWin32File file(nullptr);
  file.Open(name, false, true);
  // Leaves size 5 and position 2 behind after the close. Only a position other than 0 can show
  // below whether an open got as far as resetting it.
  file.Seek(2, 0, 0);
  file.Close();

  file.OnBeforeOpen = [](TWin32File *) { throw EWin32FileError("before"); };
  EXPECT_EQ("before", FileErrorText([&] { file.InternalOpen(); }));
  EXPECT_FALSE(file.Active());
  // The exception left before anything was read from the file, so the values of the previous
  // session remain.
  EXPECT_EQ(5u, file.Size());
  EXPECT_EQ(2u, file.Position());

  file.OnBeforeOpen = nullptr;
  file.OnAfterOpen = [](TWin32File *) { throw EWin32FileError("after"); };
  EXPECT_EQ("after", FileErrorText([&] { file.InternalOpen(); }));
  EXPECT_TRUE(file.Active());
  EXPECT_EQ(5u, file.Size());
  // AfterOpen runs once the open is complete: the position has gone from 2 to 0, and the exception
  // does not undo the open.
  EXPECT_EQ(0u, file.Position());
}

TEST(Win32File, CloseKeepsSizeAndPositionAndReopenReadsThemAnew) {
  ScratchDir dir;
  const std::string name = dir.File("reopen.dat");
  TWin32File file(nullptr);
  file.Open(name, false, true);
  file.Write("abcdef", 6);
  file.Seek(2, 0, 0);
  file.Close();
  EXPECT_EQ(6u, file.Size());
  EXPECT_EQ(2u, file.Position());
  EXPECT_FALSE(file.Eof());

  // The file changes from 6 to 10 bytes while closed, so a size kept from the earlier session
  // would show.
  kestrin_test::WriteBytes(name, "0123456789");
  file.SetActive(true);
  EXPECT_EQ(10u, file.Size());
  EXPECT_EQ(0u, file.Position());
  // Checks the system's own file pointer too, because the object's position and the handle's could
  // otherwise differ.
  EXPECT_EQ(0u, kestrin_test::FilePointerOf(file.Handle()));
}

TEST(Win32File, AutoDeleteRemovesTheFileWhenItCloses) {
  ScratchDir dir;
  const std::string name = dir.File("auto.tmp");
  TWin32File file(nullptr);
  file.SetFileName(name);
  // Deletion must still work when combined with the other options that affect how the file is
  // opened.
  file.SetAutoDelete(true);
  file.SetTemporary(true);
  file.SetRandomAccess(true);
  file.SetActive(true);
  file.Write("x", 1);
  EXPECT_TRUE(kestrin_test::PathExists(name));
  file.Close();
  EXPECT_FALSE(kestrin_test::PathExists(name));
}

// A handle closed behind the object's back makes the system's CloseHandle
// fail for real.
TEST(Win32File, AFailedCloseRaisesAndStillCountsAsClosed) {
  ScratchDir dir;
  const std::string name = dir.File("close.dat");
  TWin32File file(nullptr);
  file.Open(name, false, true);
  EventLog log;
  log.Attach(file);
  CloseHandle(file.Handle());
  try {
    file.Close();
    FAIL() << "the failed close passed";
  } catch (const EWin32FileError &e) {
    FAIL() << e.Message();
  } catch (const EWin32Error &e) {
    // Some systems give no number for this failure; it is raised all the same.
    const std::string expected = e.ErrorCode() == 0
                                     ? "关闭文件 " + name + " 错误\r\n错误号：0\r\n错误信息："
                                     : FailedCallText("关闭文件 " + name + " 错误", e.ErrorCode());
    EXPECT_EQ(expected, e.Message());
  }
  EXPECT_FALSE(file.Active());
  // The handle is forgotten even though closing failed. Keeping it would risk a second close on a
  // number the system may since have given to another object.
  EXPECT_EQ(nullptr, file.Handle());
  // The exception leaves before AfterClose, so that event reports successful closes only.
  EXPECT_EQ(std::vector<std::string>{"BeforeClose(open)"}, log.seen);
}

TEST(Win32File, DestructionNeverRaisesAndAlwaysReleasesTheHandle) {
  ScratchDir dir;
  const std::string name = dir.File("gone.dat");
  // Held by pointer so that the destructor can be run inside EXPECT_NO_THROW.
  auto closedBehind = std::make_unique<TWin32File>(nullptr);
  closedBehind->Open(name, false, true);
  CloseHandle(closedBehind->Handle());
  EXPECT_NO_THROW(closedBehind.reset());
  bool closedEventSeen = false;
  {
    TWin32File file(nullptr);
    file.Open(name, false, true);
    // A handler that raises would stop an ordinary close. The destructor must swallow the
    // exception, skip AfterClose and still release the handle.
    file.OnBeforeClose = [](TWin32File *) { throw EWin32FileError("refused"); };
    file.OnAfterClose = [&](TWin32File *) { closedEventSeen = true; };
  }
  EXPECT_FALSE(closedEventSeen);
  // The handle is gone: the file opens for writing again.
  TWin32File again(nullptr);
  EXPECT_NO_THROW(again.Open(name, false, true));
}

TEST(Win32File, CopySettingsTakesNameOptionWordAndCallbacksOnly) {
  ScratchDir dir;
  TWin32File source(nullptr);
  source.SetFileName(dir.File("src.dat"));
  source.SetExclusive(false);
  source.SetTemporary(true);
  source.SetSequentialScan(true);
  // Both objects end up with a callback that refers to this one counter: the source's open makes
  // it 1 and the target's open makes it 2, which proves the callback was copied.
  int opened = 0;
  source.OnAfterOpen = [&](TWin32File *) { ++opened; };
  source.SetActive(true);
  ASSERT_EQ(1, opened);

  TWin32File target(nullptr);
  // These bits are not set in the source, so they must vanish after the copy: the option word is
  // replaced, not merged.
  target.SetRandomAccess(true);
  target.SetReadOnly(true);
  target.CopySettings(nullptr);
  EXPECT_EQ(DWORD(kOptExclusive | kOptRandomAccess | kOptReadOnly), target.Options());
  EXPECT_EQ("", target.FileName());

  target.CopySettings(&source);
  EXPECT_EQ(source.Options(), target.Options());
  EXPECT_EQ(source.FileName(), target.FileName());
  EXPECT_FALSE(target.Active());
  EXPECT_EQ(0u, target.Size());
  // The source has to let go first. It holds the same file for writing, and that blocks a second
  // open even with Exclusive cleared.
  source.Close();
  target.SetActive(true);
  EXPECT_EQ(2, opened);
}

namespace {

// A descendant, created through its class reference.
class TCountingFile : public TWin32File {
public:
  explicit TCountingFile(TComponent *owner) : TWin32File(owner) {}
  int reads = 0;
  // Counts the calls and passes them on, to show that ReadLn gets its bytes through the virtual
  // Read.
  std::int32_t Read(void *buffer, std::int32_t count) override {
    ++reads;
    return TWin32File::Read(buffer, count);
  }
};

} // namespace

TEST(Win32File, AClassReferenceCreatesTheDescendantWithItsOwner) {
  ScratchDir dir;
  kestrin_test::WriteBytes(dir.File("lines.txt"), "a\r\nb");
  TComponent owner(nullptr);
  const TWin32FileClass fileClass = Win32FileClass<TCountingFile>();
  // The owner holds this object from here on, so the test must not delete it.
  TWin32File *file = fileClass(&owner);
  EXPECT_EQ(&owner, file->Owner());
  EXPECT_EQ(1, owner.ComponentCount());
  file->Open(dir.File("lines.txt"), true, false);
  std::string line;
  file->ReadLn(line);
  file->ReadLn(line);
  // Two ReadLn calls on the two lines "a" and "b" make two Read calls. The cast to a reference
  // throws std::bad_cast if the class reference created some other class.
  EXPECT_EQ(2, dynamic_cast<TCountingFile &>(*file).reads);
  // The owner frees it, and with it closes the file.
}
