// The reporter of failed system calls, the exception classes and the file
// probe, against the system's own error numbers and texts.
#include <gtest/gtest.h>

#include "support/foundation/ScratchDir.h"
#include "support/win32file/TestFiles.h"
#include "win32file/VonkWin.h"

using namespace kestrin;
using kestrin_test::ScratchDir;

namespace {

// The system's raw text for Code, untrimmed.
std::string RawSystemText(DWORD code) {
  char buffer[256];
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, buffer, sizeof buffer, nullptr);
  return std::string(buffer, length);
}

} // namespace

// The texts are those of the system the tests run on (Simplified Chinese).
TEST(FailedCallText, BuildsThreeLinesWithTheSystemsTrimmedText) {
  struct Case {
    DWORD code;
    const char *expected;
  };
  const Case cases[] = {
      {5, "读文件 a.log 错误\r\n错误号：5\r\n错误信息：访问被拒绝。"},
      {32, "读文件 a.log 错误\r\n错误号：32\r\n错误信息：共享冲突。"},
      {131, "读文件 a.log 错误\r\n错误号：131\r\n错误信息：负寻道。"},
      // No system text: the third line ends after its label.
      {0x1234ABCD, "读文件 a.log 错误\r\n错误号：305441741\r\n错误信息："},
      // Codes with the top bit set are shown as negative numbers.
      {0xFFFFFFFF, "读文件 a.log 错误\r\n错误号：-1\r\n错误信息："},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.expected, FailedCallText("读文件 a.log 错误", c.code)) << c.code;
}

TEST(FailedCallText, TakesAnHresultAsASignedNumber) {
  const DWORD ePointer = 0x80004003;
  EXPECT_EQ("报告列表操作错误\r\n错误号：-2147467261\r\n错误信息：" + SystemErrorMessage(ePointer),
            FailedCallText("报告列表操作错误", ePointer));
}

// Every code the system has a text for: the kept text is the raw one minus a
// tail of bytes 0..32 and full stops, and ends in neither.
TEST(SystemErrorMessage, CutsOnlyTrailingBlanksControlsAndFullStops) {
  int withText = 0;
  for (DWORD code = 0; code < 16000; ++code) {
    const std::string raw = RawSystemText(code);
    const std::string text = SystemErrorMessage(code);
    ASSERT_EQ(0u, raw.compare(0, text.size(), text)) << code;
    for (std::size_t i = text.size(); i < raw.size(); ++i) {
      const unsigned char byte = static_cast<unsigned char>(raw[i]);
      ASSERT_TRUE(byte <= 32 || byte == '.') << code;
    }
    if (!text.empty()) {
      ++withText;
      const unsigned char last = static_cast<unsigned char>(text.back());
      ASSERT_TRUE(last > 32 && last != '.') << code;
    }
  }
  EXPECT_GT(withText, 100);
}

TEST(RaiseWin32Error, RaisesTheThreeLineTextWithTheCode) {
  try {
    SetLastError(5);
    RaiseWin32Error("读文件 a.log 错误");
    FAIL() << "nothing raised";
  } catch (const EWin32FileError &) {
    FAIL() << "a failed system call must not be a file error";
  } catch (const EWin32Error &e) {
    EXPECT_EQ(5u, e.ErrorCode());
    EXPECT_EQ(5u, e.SystemErrorCode());
    EXPECT_STREQ("EWin32Error", e.ClassName());
    EXPECT_EQ(FailedCallText("读文件 a.log 错误", 5), e.Message());
  }
  try {
    RaiseWin32Error("写文件 b 错误", 32);
    FAIL() << "nothing raised";
  } catch (const EWin32Error &e) {
    EXPECT_EQ(32u, e.ErrorCode());
    EXPECT_EQ(FailedCallText("写文件 b 错误", 32), e.Message());
  }
}

TEST(RaiseWin32Error, IsSilentWhenThereIsNoError) {
  SetLastError(0);
  EXPECT_NO_THROW(RaiseWin32Error("读文件 a.log 错误"));
  EXPECT_NO_THROW(RaiseWin32Error("读文件 a.log 错误", 0));
}

TEST(EWin32FileError, IsAnEWin32ErrorWithoutASystemNumber) {
  try {
    throw EWin32FileError("参数错误");
  } catch (const EWin32Error &e) {
    EXPECT_EQ("参数错误", e.Message());
    EXPECT_EQ(0u, e.ErrorCode());
    EXPECT_EQ(0u, e.SystemErrorCode());
    EXPECT_STREQ("EWin32FileError", e.ClassName());
  }
}

TEST(IsExistingFile, FindsFilesButNotFolders) {
  ScratchDir dir;
  kestrin_test::WriteBytes(dir.File("present.txt"), "x");
  CreateDirectoryA(dir.File("sub").c_str(), nullptr);
  CreateDirectoryA(dir.File("only").c_str(), nullptr);
  CreateDirectoryA(dir.File("only\\folder").c_str(), nullptr);
  kestrin_test::WriteBytes(dir.File("中文名.log"), "y");
  struct Case {
    std::string name;
    bool expected;
  };
  const Case cases[] = {
      {dir.File("present.txt"), true},
      {dir.File("中文名.log"), true},
      {dir.File("missing.txt"), false},
      {dir.File("sub"), false},
      {dir.Path(), false},
      {"", false},
      {dir.File("nofolder\\present.txt"), false},
      // A name with wildcards is a search pattern: its first match decides.
      {dir.File("pres*.t?t"), true},
      {dir.File("only\\*"), false},
      {dir.File("zz*"), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.expected, IsExistingFile(c.name)) << c.name;
}
