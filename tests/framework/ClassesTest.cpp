// TStringList's text and saving, and SaveTextToFile's errors.
#include "framework/Classes.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace kestrin;

namespace {

// GetTempPathA ends the path with a backslash, so callers append a bare name to it.
std::string TempFolder() {
  char path[MAX_PATH];
  GetTempPathA(MAX_PATH, path);
  return path;
}

// Binary mode keeps CR LF pairs and NUL bytes as they are on disk, so that the byte comparisons
// below see exactly what was saved.
std::string ReadBytes(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

} // namespace

TEST(StringList, SaveToFileWritesEveryLineWithCrLfAndReplacesTheFile) {
  const std::string name = TempFolder() + "KestrinClassesTest.txt";
  {
    // Longer than the 23 bytes saved below, so a save that overwrote without truncating would
    // leave a tail. The inner scope closes the stream before SaveToFile opens the same name.
    std::ofstream old(name, std::ios::binary);
    old << "an older and much longer content that must disappear entirely";
  }
  TStringList list;
  list.Add("未释放的内存：");
  list.Add(std::string("a\0b", 3));
  list.Add("");
  list.SaveToFile(name);
  // 14 bytes of GBK text, 3 for the line with the NUL, none for the empty line, and 2 for each of
  // the three line ends: 23.
  EXPECT_EQ(ReadBytes(name), std::string("未释放的内存：\r\na\0b\r\n\r\n", 23));
  TStringList empty;
  empty.SaveToFile(name);
  EXPECT_EQ(ReadBytes(name), "");
  DeleteFileA(name.c_str());
}

TEST(StringList, SaveToFileThatCannotBeCreatedRaisesWithTheSystemError) {
  // A folder's name cannot be opened as a file.
  const std::string folder = TempFolder() + "KestrinClassesFolder";
  CreateDirectoryA(folder.c_str(), nullptr);
  TStringList list;
  list.Add("x");
  try {
    list.SaveToFile(folder);
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError &e) {
    const std::string text = e.Message();
    EXPECT_EQ(text.find("创建文件 " + folder + " 错误\r\n错误号："), 0u) << text;
    // The system's own wording differs with its language, so only the label before it is looked
    // for.
    EXPECT_NE(text.find("\r\n错误信息："), std::string::npos) << text;
  }
  RemoveDirectoryA(folder.c_str());
}
