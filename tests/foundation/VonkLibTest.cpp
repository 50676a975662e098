// VonkLib's text and file-name utilities: hexadecimal text, path joining by
// the double-byte rules of code page 936, and temporary file names.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "foundation/VonkLib.h"
#include "support/foundation/ScratchDir.h"

using namespace kestrin;
using kestrin_test::ScratchDir;

namespace {

// Fields not passed, such as the day of week, stay zero. The year is fixed because the expected
// stamps carry no year digits.
SYSTEMTIME Moment(WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD millisecond) {
  SYSTEMTIME time = {};
  time.wYear = 2026;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = millisecond;
  return time;
}

// The path ends in a backslash, so a caller can append a file name pattern directly. The return
// value is not checked: a buffer left untouched reads as an empty string, which the caller must
// reject.
std::string SystemTempFolder() {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  return temp;
}

std::string RegexQuote(const std::string &text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

} // namespace

TEST(MemToHex, TwoUpperCaseDigitsPerByteInAddressOrder) {
  const unsigned char bytes[] = {0x00, 0x1F, 0xA0, 0xFF};
  EXPECT_EQ("001FA0FF", MemToHex(bytes, 4));
  EXPECT_EQ("001F", MemToHex(bytes, 2));
  EXPECT_EQ("", MemToHex(bytes, 0));
  EXPECT_EQ("", MemToHex(bytes, -1));
  // A null pointer with the smallest int: the length must be rejected before the bytes are
  // touched. The value is written as a subtraction because 2147483648 does not fit in an int
  // literal.
  EXPECT_EQ("", MemToHex(nullptr, -2147483647 - 1));

  // All byte values are compared with snprintf, so bytes from 0x80 up would show a sign extension
  // and those below 0x10 a lost leading zero.
  unsigned char all[256];
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<unsigned char>(i);
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", i);
    expected += digits;
  }
  EXPECT_EQ(expected, MemToHex(all, 256));
}

TEST(JoinPath, AddsOneBackslashUnlessDirEndsInOne) {
  ASSERT_EQ(936u, GetACP()) << "the tests expect the ANSI code page 936 (LANG=zh_CN.UTF-8)";
  // "乗" is 81 5C in GBK: its trail byte is the backslash's code.
  const std::string trail5C = "\x81\x5C";
  // Proves that the literals below are compiled to code page 936 bytes. Otherwise the table would
  // not hold a character whose last byte is 5C, the case where looking at the final byte alone
  // would wrongly find a separator.
  ASSERT_EQ(trail5C, std::string("乗"));
  const struct {
    std::string dir, name, joined;
  } cases[] = {
      {"C:\\DIR", "X.TMP", "C:\\DIR\\X.TMP"},
      {"C:\\DIR\\", "X.TMP", "C:\\DIR\\X.TMP"},
      {"", "X.TMP", "X.TMP"},
      {"\\", "X.TMP", "\\X.TMP"},
      {"C:\\DIR", "", "C:\\DIR\\"},
      {"C:\\日志", "X.TMP", "C:\\日志\\X.TMP"},
      {"C:\\日志\\", "X.TMP", "C:\\日志\\X.TMP"},
      {"C:\\" + trail5C, "X.TMP", "C:\\" + trail5C + "\\X.TMP"},
      {"C:\\" + trail5C + "\\", "X.TMP", "C:\\" + trail5C + "\\X.TMP"},
      {trail5C + trail5C, "X.TMP", trail5C + trail5C + "\\X.TMP"},
      // A lead byte cut off from its trail byte is a character of its own.
      {"C:\\\x81", "X.TMP", "C:\\\x81\\X.TMP"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.joined, JoinPath(c.dir, c.name)) << "dir \"" << c.dir << "\"";
}

// The digits after the underscore are a product padded to five places: 7 * 250 gives 01750. The
// largest, 59 * 999 = 58941, still fits, and a zero second or millisecond gives 00000.
TEST(TempNameStamp, MonthDayHourMinuteAndFiveDigitsOfSecondTimesMillisecond) {
  const struct {
    SYSTEMTIME time;
    const char *stamp;
  } cases[] = {
      {Moment(3, 3, 14, 5, 7, 250), "03031405_01750"},
      {Moment(12, 31, 23, 59, 59, 999), "12312359_58941"},
      {Moment(1, 1, 0, 0, 0, 999), "01010000_00000"},
      {Moment(1, 1, 0, 0, 1, 1), "01010000_00001"},
      // Second times millisecond, not second * 1000 + millisecond.
      {Moment(6, 15, 8, 30, 2, 500), "06150830_01000"},
      {Moment(6, 15, 8, 30, 4, 250), "06150830_01000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.stamp, TempNameStamp(c.time));
}

TEST(MakeTempFileName, NamesAFileInTheGivenDirectory) {
  ScratchDir dir("VonkLibTest");
  const SYSTEMTIME time = Moment(3, 3, 14, 5, 7, 250);
  EXPECT_EQ(dir.Path() + "\\03031405_01750.TMP", MakeTempFileName("", dir.Path(), time));
  EXPECT_EQ(dir.Path() + "\\KST03031405_01750.TMP", MakeTempFileName("KST", dir.Path(), time));
  EXPECT_EQ(dir.Path() + "\\03031405_01750.TMP", MakeTempFileName("", dir.Path() + "\\", time));
}

TEST(MakeTempFileName, TakenNamesGetTheCounterAsSuffix) {
  ScratchDir dir("VonkLibTest");
  const std::string base = dir.File("06150830_01000");
  // Second 2 at millisecond 500 and second 4 at millisecond 250 share a stamp.
  const SYSTEMTIME first = Moment(6, 15, 8, 30, 2, 500);
  const SYSTEMTIME second = Moment(6, 15, 8, 30, 4, 250);

  // The call only proposes a free name; creating the file is what makes that name taken for the
  // next call.
  ASSERT_EQ(base + ".TMP", MakeTempFileName("", dir.Path(), first));
  ASSERT_EQ(base + ".TMP", dir.Touch("06150830_01000.TMP"));

  // The counter is shared by all calls in the process, so its value is read here instead of
  // assumed.
  const int counter = TempNameCounter;
  const std::string withSuffix = base + "_" + std::to_string(counter) + ".TMP";
  EXPECT_EQ(withSuffix, MakeTempFileName("", dir.Path(), second));
  EXPECT_EQ(counter + 1, TempNameCounter);

  // Each further number replaces the suffix; suffixes never accumulate.
  dir.Touch("06150830_01000_" + std::to_string(counter) + ".TMP");
  dir.Touch("06150830_01000_" + std::to_string(counter + 1) + ".TMP");
  // With n the value read above, the counter already stands at n + 1. That name exists, so n + 2
  // is used and the counter ends at n + 3.
  EXPECT_EQ(base + "_" + std::to_string(counter + 2) + ".TMP",
            MakeTempFileName("", dir.Path(), second));
  EXPECT_EQ(counter + 3, TempNameCounter);
}

TEST(MakeTempFileName, ADirectoryTakesTheNameLikeAFile) {
  ScratchDir dir("VonkLibTest");
  const SYSTEMTIME time = Moment(3, 3, 14, 5, 7, 250);
  // The time is fixed, so the directory gets exactly the name the call would try first.
  ASSERT_TRUE(CreateDirectoryA(dir.File("03031405_01750.TMP").c_str(), nullptr));
  const int counter = TempNameCounter;
  EXPECT_EQ(dir.File("03031405_01750_" + std::to_string(counter) + ".TMP"),
            MakeTempFileName("", dir.Path(), time));
  EXPECT_EQ(counter + 1, TempNameCounter);
}

TEST(MakeTempFileName, FallsBackToTheSystemTemporaryFolder) {
  ScratchDir dir("VonkLibTest");
  const std::string notADirectory = dir.Touch("plain.txt");
  const std::string temp = SystemTempFolder();
  // With an empty folder the pattern below would accept a bare file name and prove nothing about
  // the fallback.
  ASSERT_FALSE(temp.empty());
  // These calls pass no time, so only the form of the name can be checked. The suffix is optional
  // because the plain name may already be taken in the shared folder, and P? covers the prefixed
  // call at the end.
  const std::regex shape(RegexQuote(temp) + R"(P?\d{8}_\d{5}(_\d+)?\.TMP)");
  for (const std::string &given : {std::string(), dir.File("missing"), notADirectory}) {
    const std::string name = MakeTempFileName("", given);
    EXPECT_TRUE(std::regex_match(name, shape)) << name << " for dir \"" << given << "\"";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(name.c_str())) << name;
  }
  EXPECT_TRUE(std::regex_match(MakeTempFileName("P", ""), shape));
}
