// The kit's report list for C hosts (kestrin_lines.h): lines kept byte for
// byte in the order the library adds and inserts them, through growth, and
// refused calls that leave the list as it was.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrin_call.h"
#include "kestrin_lines.h"
#include "support/foundation/ScratchDir.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

namespace {

std::vector<std::string> Held(const KestrinLines &lines) {
  std::vector<std::string> held;
  for (int i = 0; i < KestrinLinesCount(&lines); ++i) {
    int length = -1;
    const char *text = KestrinLinesGet(&lines, i, &length);
    EXPECT_EQ('\0', text[length]) << "a NUL after line " << i;
    held.emplace_back(text, static_cast<std::size_t>(length));
  }
  return held;
}

TEST(KitLines, KeepsEveryLineInOrderThroughGrowth) {
  KestrinLines lines;
  KestrinLinesInit(&lines);
  IKestrinLines *list = &lines.Interface;
  std::vector<std::string> expected;
  // More lines and bytes than the first pages hold, a NUL and a long line
  // among them, and inserts at the front, the middle and the end.
  const std::string withNul("a\0b", 3), longLine(70000, 'x');
  for (int i = 0; i < 20000; ++i) {
    const std::string text = "line " + std::to_string(i);
    ASSERT_EQ(S_OK, list->lpVtbl->Add(list, text.data(), static_cast<int>(text.size())));
    expected.push_back(text);
  }
  const struct {
    int index;
    std::string text;
  } inserts[] = {{0, "未释放的内存："}, {5, withNul}, {20002, ""}, {3, longLine}};
  for (const auto &insert : inserts) {
    ASSERT_EQ(S_OK, list->lpVtbl->Insert(list, insert.index, insert.text.data(),
                                         static_cast<int>(insert.text.size())));
    expected.insert(expected.begin() + insert.index, insert.text);
  }
  int count = 0;
  EXPECT_EQ(S_OK, list->lpVtbl->GetCount(list, &count));
  EXPECT_EQ(static_cast<int>(expected.size()), count);
  EXPECT_EQ(expected, Held(lines));

  // Refused: the list stays as it was.
  const struct {
    int index, length;
    const char *text;
  } refused[] = {{-1, 1, "a"}, {count + 1, 1, "a"}, {0, -1, "a"}, {0, 2, nullptr}};
  for (const auto &r : refused)
    EXPECT_EQ(E_INVALIDARG, list->lpVtbl->Insert(list, r.index, r.text, r.length)) << r.index;
  EXPECT_EQ(nullptr, KestrinLinesGet(&lines, count, nullptr));
  EXPECT_EQ(nullptr, KestrinLinesGet(&lines, -1, nullptr));
  EXPECT_EQ(expected, Held(lines));

  void *object = nullptr;
  const GUID linesId = KESTRIN_IID_IKestrinLines_INIT, otherId = {1, 2, 3, {4}};
  EXPECT_EQ(S_OK, list->lpVtbl->QueryInterface(list, linesId, &object));
  EXPECT_EQ(list, object);
  EXPECT_EQ(E_NOINTERFACE, list->lpVtbl->QueryInterface(list, otherId, &object));

  // Freed, then used again.
  KestrinLinesFree(&lines);
  EXPECT_EQ(0, KestrinLinesCount(&lines));
  ASSERT_EQ(S_OK, list->lpVtbl->Add(list, "again", 5));
  EXPECT_EQ(std::vector<std::string>{"again"}, Held(lines));
  KestrinLinesFree(&lines);
}

// The library fills it as it fills any list.
TEST(KitLines, HoldsTheLibrarysReport) {
  kestrin_test::ScratchDir dir("KitLines");
  const std::string later = dir.File("later.log"), baseline = dir.File("baseline.log");
  kestrin_test::WriteBytes(later, kestrin_test::CrLfLines({"00000010\t      16 ", "00000020\t8"}));
  kestrin_test::WriteBytes(baseline, kestrin_test::CrLfLines({"00000010\t      16 "}));
  KestrinLines lines;
  KestrinLinesInit(&lines);
  KestrinError error;
  EXPECT_EQ(0, KestrinTryAnalyzeMemory(later.c_str(), baseline.c_str(), &lines.Interface, &error));
  const std::vector<std::string> expected = {"未释放的内存：", "00000020\t8Ｘ", ""};
  EXPECT_EQ(expected, Held(lines));
  KestrinLinesFree(&lines);
}

} // namespace
