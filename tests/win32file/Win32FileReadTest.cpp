// TWin32File's data operations on the real Win32 file API: reads, writes,
// seeks and sizes with Position kept equal to the system's file pointer, the
// line reader over every chunk boundary, and a sparse file past 4 GiB.
#include <gtest/gtest.h>

#include <vector>

#include "support/foundation/ScratchDir.h"
#include "support/win32file/TestFiles.h"
#include "win32file/VonkWin.h"

using namespace kestrin;
using kestrin_test::ScratchDir;

namespace {

// A scratch folder and one file object on "data.bin" in it.
class Win32FileIo : public ::testing::Test {
protected:
  std::string Name() const { return dir_.File("data.bin"); }
  // The file object must be closed before this call: WriteBytes shares nothing, so an old handle
  // still open on the file would make it fail.
  void OpenWith(const std::string &bytes, bool readOnly) {
    kestrin_test::WriteBytes(Name(), bytes);
    file_.Open(Name(), readOnly, false);
  }
  // Position equals the system's file pointer, as every operation promises.
  void ExpectPosition(std::uint64_t expected) {
    EXPECT_EQ(expected, file_.Position());
    // A closed file has no handle to ask, so only Position is compared then.
    if (file_.Active()) {
      EXPECT_EQ(expected, kestrin_test::FilePointerOf(file_.Handle()));
    }
  }
  // Runs Body and turns what it raises into text to compare. EWin32FileError derives from
  // EWin32Error, so it has to be caught first; the prefix on the other branch keeps a system error
  // from passing as a file error.
  template <class Body> std::string FileError(Body body) {
    try {
      body();
    } catch (const EWin32FileError &e) {
      return e.Message();
    } catch (const EWin32Error &e) {
      return "system error: " + e.Message();
    }
    return "(nothing raised)";
  }

  ScratchDir dir_;
  // Declared after dir_, so it is destroyed before the scratch folder object.
  TWin32File file_{nullptr};
};

} // namespace

// The file object knows its name but was never opened, and the name must still appear in the
// message. CheckActive raises the same text as the operations themselves.
TEST_F(Win32FileIo, DataOperationsOnAClosedFileRaise) {
  file_.SetFileName(Name());
  const std::string expected = "文件 " + Name() + " 没有打开";
  char byte = 0;
  EXPECT_EQ(expected, FileError([&] { file_.Read(&byte, 1); }));
  EXPECT_EQ(expected, FileError([&] { file_.Write(&byte, 1); }));
  EXPECT_EQ(expected, FileError([&] { file_.Seek(0, 0, 0); }));
  EXPECT_EQ(expected, FileError([&] { file_.SetSize(0, 0); }));
  EXPECT_EQ(expected, FileError([&] { file_.CheckActive(); }));
  // Nothing to do needs no open file.
  EXPECT_NO_THROW(file_.ReadBuffer(&byte, 0));
  EXPECT_NO_THROW(file_.Flush());
}

TEST_F(Win32FileIo, ReadMovesByWhatWasReadAndStopsAtTheEnd) {
  OpenWith("0123456789", true);
  char buffer[16] = {};
  EXPECT_EQ(4, file_.Read(buffer, 4));
  EXPECT_EQ("0123", std::string(buffer, 4));
  ExpectPosition(4);
  // Sixteen bytes are asked for and six are left: a short read is no error, and Position goes from
  // 4 to 10, not to 20.
  EXPECT_EQ(6, file_.Read(buffer, 16));
  EXPECT_EQ("456789", std::string(buffer, 6));
  ExpectPosition(10);
  EXPECT_TRUE(file_.Eof());
  EXPECT_EQ(0, file_.Read(buffer, 16));
  ExpectPosition(10);
}

TEST_F(Win32FileIo, ReadBufferWantsEveryByte) {
  OpenWith("0123456789", true);
  char buffer[16];
  file_.ReadBuffer(buffer, 8);
  // Eight of ten bytes are gone, so five cannot be had. The error comes after the read: the last
  // two bytes are in the buffer and Position stays at 10 instead of going back to 8.
  EXPECT_EQ("读文件 " + Name() + " 长度不对", FileError([&] { file_.ReadBuffer(buffer, 5); }));
  ExpectPosition(10);
  EXPECT_EQ("89", std::string(buffer, 2));
}

TEST_F(Win32FileIo, RefusesANegativeCount) {
  // Opened for writing, so that the refusal of Write comes from the count and not from a read-only
  // file.
  OpenWith("0123", false);
  char buffer[4];
  EXPECT_EQ("参数错误", FileError([&] { file_.Read(buffer, -1); }));
  EXPECT_EQ("参数错误", FileError([&] { file_.Write(buffer, -1); }));
  ExpectPosition(0);
  EXPECT_EQ(4u, file_.Size());
}

// The system itself refuses: a buffer it may not fill or may not read.
TEST_F(Win32FileIo, ReportsFailedSystemReadsAndWrites) {
  OpenWith("0123456789", false);
  // Starting at 3 tells a Position left alone from one reset to zero.
  file_.Seek(3, 0, 0);
  // ReadFile has to store into its buffer and WriteFile has to load from it, so a read-only page
  // fails the first and a no-access page the second.
  void *readOnlyPage = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READONLY);
  void *noAccessPage = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_NOACCESS);
  ASSERT_NE(nullptr, readOnlyPage);
  ASSERT_NE(nullptr, noAccessPage);
  try {
    file_.Read(readOnlyPage, 4);
    ADD_FAILURE() << "read into a read-only page";
  } catch (const EWin32Error &e) {
    EXPECT_EQ(998u, e.ErrorCode()); // ERROR_NOACCESS
    EXPECT_EQ("读文件 " + Name() + " 错误\r\n错误号：998\r\n错误信息：无法访问内存位置。",
              e.Message());
  }
  ExpectPosition(3);
  try {
    file_.Write(noAccessPage, 4);
    ADD_FAILURE() << "wrote from a no-access page";
  } catch (const EWin32FileError &e) {
    ADD_FAILURE() << e.Message();
  } catch (const EWin32Error &e) {
    // The number for a failed write is left open; it must only be non-zero, and the message must
    // be the one built from it.
    EXPECT_NE(0u, e.ErrorCode());
    EXPECT_EQ(FailedCallText("写文件 " + Name() + " 错误", e.ErrorCode()), e.Message());
  }
  ExpectPosition(3);
  EXPECT_EQ(10u, file_.Size());
  VirtualFree(readOnlyPage, 0, MEM_RELEASE);
  VirtualFree(noAccessPage, 0, MEM_RELEASE);
}

TEST_F(Win32FileIo, WriteRaisesSizeOnlyPastTheEnd) {
  OpenWith("0123456789", false);
  file_.Seek(2, 0, 0);
  // Bytes 2 to 4 are overwritten inside the file, so the size stays 10; the four bytes written at
  // 8 then end at 12 and raise it.
  EXPECT_EQ(3, file_.Write("abc", 3));
  ExpectPosition(5);
  EXPECT_EQ(10u, file_.Size());
  file_.Seek(8, 0, 0);
  EXPECT_EQ(4, file_.Write("WXYZ", 4));
  ExpectPosition(12);
  EXPECT_EQ(12u, file_.Size());
  // Past the end: the gap reads as zeros.
  file_.Seek(2, 0, 1);
  EXPECT_TRUE(file_.Eof());
  file_.Write("!", 1);
  // Two bytes past 12 is 14, and one byte written there makes the size 15. The seek alone did not
  // change the size.
  EXPECT_EQ(15u, file_.Size());
  file_.Close();
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(std::string("01abc567WXYZ\0\0!", 15), kestrin_test::ReadBytes(Name()));
}

TEST_F(Win32FileIo, WriteOnAReadOnlyFileWritesNothing) {
  OpenWith("0123", true);
  // The text comes without the "system error: " prefix, so the refusal is a file error and not a
  // failed system call.
  EXPECT_EQ("文件 " + Name() + " 以只读方式打开，不能写", FileError([&] { file_.Write("ab", 2); }));
  EXPECT_EQ("文件 " + Name() + " 以只读方式打开，不能写",
            FileError([&] { file_.CheckWritable(); }));
  ExpectPosition(0);
  file_.Close();
  EXPECT_EQ("0123", kestrin_test::ReadBytes(Name()));
}

TEST_F(Win32FileIo, SeekCountsFromStartPositionOrSize) {
  OpenWith(std::string(100, 'x'), true);
  struct Case {
    std::uint32_t low;
    std::int32_t high;
    std::uint16_t origin;
    std::uint64_t expected;
  };
  // Low and high together form one signed 64-bit distance: 0xFFFFFFFF with -1 is -1. Origin 0
  // counts from the start, 1 from Position and 2 from the size. The order matters, since origin 1
  // builds on the case before: 40, then 40 + 10 = 50, then 50 - 1 = 49.
  const Case cases[] = {
      {40, 0, 0, 40},
      {10, 0, 1, 50},
      {0xFFFFFFFF, -1, 1, 49}, // one byte back
      {0xFFFFFFF6, -1, 2, 90}, // ten before the end
      {0, 0, 2, 100},
      {20, 0, 2, 120},        // past the end
      {0, 1, 0, 0x100000000}, // 4 GiB: the high half counts
      {0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // Seek returns only the low half of the new place, so 4 GiB comes back as 0; the full value is
    // checked through Position.
    EXPECT_EQ(static_cast<std::uint32_t>(c.expected), file_.Seek(c.low, c.high, c.origin));
    ExpectPosition(c.expected);
  }
}

TEST_F(Win32FileIo, SeekRefusesABadOriginAndAPlaceBeforeTheStart) {
  OpenWith("0123456789", true);
  file_.Seek(4, 0, 0);
  // Origins end at 2, and a bad one is refused as a parameter error without moving.
  EXPECT_EQ("参数错误", FileError([&] { file_.Seek(0, 0, 3); }));
  ExpectPosition(4);
  try {
    // The distance is -16 from Position 4, which would be -12; here the system refuses, and
    // Position must stay at 4.
    file_.Seek(0xFFFFFFF0, -1, 1);
    ADD_FAILURE() << "moved before the start";
  } catch (const EWin32Error &e) {
    EXPECT_EQ(131u, e.ErrorCode()); // ERROR_NEGATIVE_SEEK
    EXPECT_EQ("移动文件 " + Name() + " 指针错误\r\n错误号：131\r\n错误信息：负寻道。", e.Message());
  }
  ExpectPosition(4);
}

// With the handle closed behind the object's back, any system call fails: a
// seek to where the file stands must not make one.
TEST_F(Win32FileIo, SeekToThePositionMakesNoSystemCall) {
  OpenWith("0123456789", true);
  file_.Seek(6, 0, 0);
  CloseHandle(file_.Handle());
  // Three ways to name place 6: from the start, zero from Position, and -4 from the size of 10.
  EXPECT_EQ(6u, file_.Seek(6, 0, 0));
  EXPECT_EQ(6u, file_.Seek(0, 0, 1));
  EXPECT_EQ(6u, file_.Seek(0xFFFFFFFC, -1, 2));
  // The counter-check: a seek that does move needs the system, fails on the closed handle and
  // leaves Position at 6.
  EXPECT_THROW(file_.Seek(7, 0, 0), EWin32Error);
  EXPECT_EQ(6u, file_.Position());
}

TEST_F(Win32FileIo, SetSizeCutsOrGrowsAndLeavesPositionAtTheNewSize) {
  OpenWith("0123456789", false);
  // Position 8 lies past the new size of 3, so cutting the file has to bring it back.
  file_.Seek(8, 0, 0);
  file_.SetSize(3, 0);
  EXPECT_EQ(3u, file_.Size());
  ExpectPosition(3);
  EXPECT_TRUE(file_.Eof());
  file_.SetSize(20, 0);
  EXPECT_EQ(20u, file_.Size());
  ExpectPosition(20);
  file_.Close();
  // Growing from 3 to 20 does not bring the cut bytes back: the 17 new ones read as zeros.
  EXPECT_EQ(std::string("012") + std::string(17, '\0'), kestrin_test::ReadBytes(Name()));
}

// Unlike Write, SetSize is not stopped by the object's own read-only check, so an EWin32FileError
// here is a failure.
TEST_F(Win32FileIo, SetSizeOnAReadOnlyFileIsRefusedByTheSystem) {
  OpenWith("0123456789", true);
  try {
    file_.SetSize(4, 0);
    ADD_FAILURE() << "a read-only file changed its size";
  } catch (const EWin32FileError &e) {
    ADD_FAILURE() << e.Message();
  } catch (const EWin32Error &e) {
    // Some systems give no number for this refusal; it is raised all the same.
    const std::string message = "设置文件 " + Name() + " 大小错误";
    // For number 0 the expected text is put together by hand with an empty last line, because the
    // system has a text for code 0 that FailedCallText could add.
    EXPECT_EQ(e.ErrorCode() == 0 ? message + "\r\n错误号：0\r\n错误信息："
                                 : FailedCallText(message, e.ErrorCode()),
              e.Message());
  }
  EXPECT_EQ(10u, file_.Size());
  // Position stands at the size asked for although the size itself did not change.
  ExpectPosition(4);
  file_.Close();
  EXPECT_EQ(10u, kestrin_test::FileSizeOnDisk(Name()));
}

// ---------------------------------------------------------------------------
// Line reading

namespace {

// One file content with what reading it line by line must give; lines and positions run in
// parallel, one entry each per line.
struct LineCase {
  const char *what;
  std::string bytes;
  std::vector<std::string> lines;
  std::vector<std::uint64_t> positions; // Position after each line
};

std::string Repeat(char byte, std::size_t count) { return std::string(count, byte); }

} // namespace

// The long cases put line ends around multiples of 256 bytes. A CR as the last byte of a chunk is
// the hard one, since only the next byte tells whether an LF belongs to it: 255 letters and CR LF
// end at 257, but with a Z after the CR the line ends at 256 and "Z\r\n" then ends at 259.
TEST_F(Win32FileIo, ReadLnSplitsAtCrLfOrCrAcrossChunks) {
  const std::string a255 = Repeat('a', 255), a254 = Repeat('a', 254);
  const LineCase cases[] = {
      {"CR LF", "AB\r\nCD", {"AB", "CD"}, {4, 6}},
      {"CR alone", "AB\rCD", {"AB", "CD"}, {3, 5}},
      {"bare LF is a byte", "AB\nCD", {"AB\nCD"}, {5}},
      {"NUL is a byte", std::string("A\0B\r\n", 5), {std::string("A\0B", 3)}, {5}},
      {"empty lines", "\r\n\r\n", {"", ""}, {2, 4}},
      {"CR CR LF", "A\r\r\nB", {"A", "", "B"}, {2, 4, 5}},
      {"file ends in CR", "AB\r", {"AB"}, {3}},
      {"CR LF ends the chunk", a254 + "\r\nx", {a254, "x"}, {256, 257}},
      {"CR ends the chunk, LF next", a255 + "\r\nZ", {a255, "Z"}, {257, 258}},
      {"CR ends the chunk, other next", a255 + "\rZ\r\n", {a255, "Z"}, {256, 259}},
      {"CR ends the chunk, CR next", a255 + "\r\rZ", {a255, "", "Z"}, {256, 257, 258}},
      {"CR ends the chunk and the file", a255 + "\r", {a255}, {256}},
      {"300-byte line", Repeat('b', 300) + "\r\nc", {Repeat('b', 300), "c"}, {302, 303}},
      {"CR ends the second chunk", Repeat('c', 511) + "\r\n", {Repeat('c', 511)}, {513}},
      {"long last line without end", Repeat('d', 700), {Repeat('d', 700)}, {700}},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Releases the file of the case before, so that OpenWith can replace it.
    file_.Close();
    OpenWith(c.bytes, true);
    std::vector<std::string> lines;
    std::vector<std::uint64_t> positions;
    std::string line;
    // The limit stops a reader that makes no progress from looping for ever; no case here has more
    // than three lines.
    while (!file_.Eof() && lines.size() < 10) {
      const std::int32_t length = file_.ReadLn(line);
      // The returned length counts the line without its end.
      EXPECT_EQ(static_cast<std::int32_t>(line.size()), length);
      lines.push_back(line);
      positions.push_back(file_.Position());
      // Checked after each line, because a reader that fetched bytes beyond the line end must
      // still leave the system's pointer just behind it.
      EXPECT_EQ(file_.Position(), kestrin_test::FilePointerOf(file_.Handle()));
    }
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ(c.positions, positions);
    // At the end: an empty line, and nothing moves.
    line = "stale";
    // The old content must be cleared, not merely reported as length 0.
    EXPECT_EQ(0, file_.ReadLn(line));
    EXPECT_EQ("", line);
    ExpectPosition(c.bytes.size());
  }
}

TEST_F(Win32FileIo, ReadLnOnAnEmptyFileGivesNothing) {
  OpenWith("", true);
  std::string line = "stale";
  EXPECT_EQ(0, file_.ReadLn(line));
  EXPECT_EQ("", line);
  ExpectPosition(0);
}

TEST_F(Win32FileIo, ReadLnOnAClosedFileRaisesOnlyWhenSomethingIsLeft) {
  OpenWith("AB\r\nCD", true);
  std::string line;
  file_.ReadLn(line);
  file_.Close();
  // The first line ended at 4 of 6 bytes, so there is more to read and the closed file matters.
  EXPECT_EQ("文件 " + Name() + " 没有打开", FileError([&] { file_.ReadLn(line); }));
  file_.SetActive(true);
  file_.Seek(0, 0, 2);
  file_.Close();
  // Closed again, but this time at the end: nothing is left, so the call gives 0 instead of
  // raising.
  EXPECT_EQ(0, file_.ReadLn(line));
}

// ---------------------------------------------------------------------------
// Files past 2 GiB and 4 GiB, sparse on disk: lines written across the
// boundary are read to the end with full 64-bit positions.

TEST_F(Win32FileIo, ReadLnCrossesTwoAndFourGibibytes) {
  // 2^31 is the first value a signed 32-bit position cannot hold, 2^32 the first an unsigned one
  // cannot.
  for (const std::uint64_t boundary : {std::uint64_t(1) << 31, std::uint64_t(1) << 32}) {
    SCOPED_TRACE(boundary);
    file_.Close();
    // WriteBytesAt keeps what a file already holds, so each round has to start without one.
    DeleteFileA(Name().c_str());
    // A CR LF just before the lines, so the zero gap ends in a line end; the
    // second line straddles the boundary and the last one has no end.
    const std::uint64_t start = boundary - 300;
    // The first line takes 16 bytes, so this one begins 284 bytes before the boundary and ends 116
    // after it.
    const std::string longLine = Repeat('L', 400);
    const std::string tail =
        "00401000\tfirst\r\n" + longLine + "\r\n\r\n" + "7FFE0000\tnear the end\rlast";
    kestrin_test::WriteBytesAt(Name(), start - 2, "\r\n" + tail);
    const std::uint64_t size = start + tail.size();
    ASSERT_EQ(size, kestrin_test::FileSizeOnDisk(Name()));

    file_.Open(Name(), true, false);
    EXPECT_EQ(size, file_.Size());
    // Ten bytes before the lines, counted from the end.
    const std::uint64_t back = size - (start - 10);
    // A negative distance from the end, split in halves: the tail has 446 bytes, so back is 456,
    // and the low half of -456 goes with a high half of -1.
    file_.Seek(static_cast<std::uint32_t>(0 - back), -1, 2);
    ExpectPosition(start - 10);
    std::vector<std::string> lines;
    std::vector<std::uint64_t> positions;
    std::string line;
    while (!file_.Eof() && lines.size() < 10) {
      file_.ReadLn(line);
      lines.push_back(line);
      positions.push_back(file_.Position());
    }
    // Reading starts ten bytes before the first line: eight zero bytes of the gap, then the CR LF
    // written in front, which makes the gap's rest a line of its own.
    const std::vector<std::string> expectedLines = {
        std::string(8, '\0'), "00401000\tfirst", longLine, "", "7FFE0000\tnear the end", "last"};
    EXPECT_EQ(expectedLines, lines);
    // 16 bytes for "00401000", the tab, "first" and CR LF, then 400 letters with their CR LF.
    const std::uint64_t afterLong = start + 16 + 402;
    // The empty line adds its 2 bytes of CR LF; the next one adds 22, being 21 bytes and a CR
    // alone.
    const std::vector<std::uint64_t> expectedPositions = {
        start, start + 16, afterLong, afterLong + 2, afterLong + 2 + 22, size};
    EXPECT_EQ(expectedPositions, positions);
    ExpectPosition(size);
    EXPECT_EQ(0, file_.ReadLn(line));
    file_.Close();
    // Removed within the round, so the large sparse file does not outlive it.
    DeleteFileA(Name().c_str());
  }
  EXPECT_FALSE(kestrin_test::PathExists(Name()));
}
