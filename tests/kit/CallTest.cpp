// The host kit's errors as values (kestrin_call.h) in a MinGW C++ host that
// has no __try and links Kestrin.dll by its import library: every export's
// result and error, a failing host list, a nested call from inside a list
// method, many errors in a row, and the thread's exception chain as it was.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kestrin_call.h"
#include "kestrin_guard.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/RecordingLines.h"
#include "support/leakreport/LogFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::CrLfLines;
using kestrin_test::RecordingLines;
using kestrin_test::ScratchDir;
using kestrin_test::WriteBytes;

namespace {

void *ChainHead() { return KestrinThreadBlock()->ExceptionList; }

// An IKestrinLines whose Add runs OnAdd (once) before keeping the line.
class HookedLines {
public:
  // The header gets the method table and self gets this object's address, which is how the static
  // methods find their way back. A copy would still point to the first object, so use a
  // HookedLines where it was made.
  HookedLines() { object_ = {{&kTable}, this}; }
  IKestrinLines *Interface() { return &object_.header; }
  std::function<void()> onAdd;
  int added = 0;

private:
  // The header has to stay the first member: Self casts the interface pointer straight to an
  // Object, which holds only while both have the same address.
  struct Object {
    IKestrinLines header;
    HookedLines *self;
  };
  static HookedLines &Self(IKestrinLines *lines) {
    return *reinterpret_cast<Object *>(lines)->self;
  }
  static HRESULT __stdcall QueryInterface(IKestrinLines *, REFIID, void **) { return E_NOTIMPL; }
  // Fills the AddRef and Release slots of the table. The object lives on the test's stack, so no
  // count is kept and a release frees nothing.
  static ULONG __stdcall Count(IKestrinLines *) { return 1; }
  static HRESULT __stdcall GetCount(IKestrinLines *lines, int *count) {
    *count = Self(lines).added;
    return S_OK;
  }
  // Keeps no text, only the number of lines. The hook runs before the count goes up, so a call
  // made from inside it happens while the outer analysis is still waiting for this Add to return.
  static HRESULT __stdcall Add(IKestrinLines *lines, const char *, int) {
    HookedLines &self = Self(lines);
    if (self.onAdd) {
      std::function<void()> hook;
      // Emptying onAdd before the call makes the hook run once, even if it leads back to this Add,
      // and keeps the running function alive in a local if the hook sets onAdd anew.
      hook.swap(self.onAdd);
      hook();
    }
    ++self.added;
    return S_OK;
  }
  static HRESULT __stdcall Insert(IKestrinLines *lines, int, const char *, int) {
    ++Self(lines).added;
    return S_OK;
  }
  static HRESULT __stdcall Bracket(IKestrinLines *) { return S_OK; }
  // The order of the entries is the binary layout that the caller indexes, so a method in the
  // wrong slot would be called with another one's arguments. Bracket fills the last two slots,
  // since neither has anything to do here.
  static constexpr IKestrinLinesVtbl kTable = {&QueryInterface, &Count,   &Count,  &GetCount, &Add,
                                               &Insert,         &Bracket, &Bracket};
  Object object_;
};

// The paths are made from dir, so dir must be declared before them. The log "more" is "same" plus
// one block, 00000020 of 24 bytes: comparing them gives exactly one leak. The missing log is named
// but never written.
struct Logs {
  ScratchDir dir{"KitCall"};
  std::string same = dir.File("same.log"), more = dir.File("more.log");
  std::string missing = dir.File("missing.log");
  Logs() {
    WriteBytes(same, CrLfLines({"00000010\t8"}));
    WriteBytes(more, CrLfLines({"00000010\t8", "00000020\t24"}));
  }
};

TEST(KitCall, EveryExportGivesItsResultOrItsErrorAsAValue) {
  Logs logs;
  const std::string missingText = "文件 " + logs.missing + " 不存在";
  const struct {
    const char *what;
    // Each call runs twice, with an error and with null, so it builds its own list: a list shared
    // between the runs would carry lines, or a failure already used up, into the second.
    std::function<int(KestrinError *)> call;
    int result;
    const char *className;
    DWORD errorCode;
    std::string message; // part of the error's text
  } cases[] = {
      {"AnalyzeMemory, same logs",
       [&](KestrinError *e) {
         RecordingLines lines;
         return KestrinTryAnalyzeMemory(logs.same.c_str(), logs.same.c_str(), lines.Interface(), e);
       },
       1, "", 0, ""},
      {"AnalyzeMemory, a leak",
       [&](KestrinError *e) {
         RecordingLines lines;
         return KestrinTryAnalyzeMemory(logs.more.c_str(), logs.same.c_str(), lines.Interface(), e);
       },
       0, "", 0, ""},
      {"AnalyzeMemory, no baseline",
       [&](KestrinError *e) {
         RecordingLines lines;
         return KestrinTryAnalyzeMemory(logs.same.c_str(), logs.missing.c_str(), lines.Interface(),
                                        e);
       },
       -1, "EWin32FileError", 0, missingText},
      {"AnalyzeMemory, no list",
       [&](KestrinError *e) {
         return KestrinTryAnalyzeMemory(logs.same.c_str(), logs.same.c_str(), nullptr, e);
       },
       -1, "EWin32Error", static_cast<DWORD>(E_POINTER), "报告列表操作错误"},
      {"AnalyzeMemory, the list fails",
       [&](KestrinError *e) {
         RecordingLines lines;
         // The HRESULT that the list returns is expected back unchanged as the error's code, so a
         // host can tell its own list's failure from the library's.
         lines.FailAt("Add", 1, E_ACCESSDENIED);
         return KestrinTryAnalyzeMemory(logs.more.c_str(), logs.same.c_str(), lines.Interface(), e);
       },
       -1, "EWin32Error", static_cast<DWORD>(E_ACCESSDENIED), "报告列表操作错误"},
      {"AnalyzeMemoryAndShow, no later log",
       [&](KestrinError *e) {
         return KestrinTryAnalyzeMemoryAndShow(logs.missing.c_str(), logs.same.c_str(), nullptr, e);
       },
       -1, "EWin32FileError", 0, missingText},
      {"GetMemoryDesc, unreadable",
       [&](KestrinError *e) {
         char buffer[8] = {};
         const int length = KestrinTryGetMemoryDesc(nullptr, buffer, 7, e);
         // The result 2 counts bytes, as the full-width letter takes two in GBK. A wrong text
         // gives -2, which matches neither the expected length nor the -1 of an error.
         return std::string(buffer) == "Ｘ" ? length : -2;
       },
       2, "", 0, ""},
  };
  for (const auto &c : cases) {
    KestrinError error;
    // With every byte 0x78, a field the call leaves alone cannot pass for a cleared one:
    // ErrorCode, for example, would read 0x78787878 instead of 0.
    std::memset(&error, 'x', sizeof error); // cleared on success too
    void *const chain = ChainHead();
    EXPECT_EQ(c.result, c.call(&error)) << c.what;
    // Holds for the failing cases too, where the call is left by way of an exception. A handler
    // still linked after that would lie in a stack frame that is gone.
    EXPECT_EQ(chain, ChainHead()) << c.what;
    EXPECT_STREQ(c.className, error.ClassName) << c.what;
    EXPECT_EQ(c.errorCode, error.ErrorCode) << c.what;
    // The two lengths agree only because these messages fit the buffer; a message that is cut
    // reports more than it holds.
    EXPECT_EQ(std::strlen(error.Message), error.MessageLength) << c.what;
    EXPECT_NE(std::string::npos, std::string(error.Message).find(c.message)) << c.what;
    // A null Error is allowed: the same result.
    EXPECT_EQ(c.result, c.call(nullptr)) << c.what;
  }
}

TEST(KitCall, ACallFromInsideAListMethodHasItsOwnGuard) {
  Logs logs;
  HookedLines lines;
  KestrinError inner = {};
  int innerResult = 0;
  // Runs during the outer call's first Add. The inner error must end at the inner call: if it went
  // on to the outer guard, the outer analysis would break off and return -1 instead of 0.
  lines.onAdd = [&] {
    RecordingLines other;
    innerResult =
        KestrinTryAnalyzeMemory(logs.same.c_str(), logs.missing.c_str(), other.Interface(), &inner);
  };
  KestrinError outer = {};
  EXPECT_EQ(
      0, KestrinTryAnalyzeMemory(logs.more.c_str(), logs.same.c_str(), lines.Interface(), &outer));
  EXPECT_EQ(-1, innerResult);
  EXPECT_STREQ("EWin32FileError", inner.ClassName);
  EXPECT_STREQ("", outer.ClassName);
  EXPECT_EQ(3, lines.added); // header, leak line, closing line
}

TEST(KitCall, ThousandsOfErrorsInARowLeaveTheThreadAsItWas) {
  Logs logs;
  void *const chain = ChainHead();
  MEMORY_BASIC_INFORMATION stackBefore = {};
  VirtualQuery(&chain, &stackBefore, sizeof stackBefore);
  for (int i = 0; i < 3000; ++i) {
    KestrinError error;
    RecordingLines lines;
    ASSERT_EQ(-1, KestrinTryAnalyzeMemory(logs.same.c_str(), logs.missing.c_str(),
                                          lines.Interface(), &error));
    // Checked in each round, so that a handler left behind stops the test at the call that left
    // it, with its number.
    ASSERT_EQ(chain, ChainHead()) << i;
  }
  // C++ exceptions still work after so many abandoned calls.
  bool caught = false;
  try {
    throw std::string("still works");
  } catch (const std::string &) {
    caught = true;
  }
  EXPECT_TRUE(caught);
}

TEST(KitCall, ALongMessageIsCutAtACharacterBoundary) {
  // A missing log named by 700 Chinese characters: the library's text is
  // longer than the buffer; the copy ends on a whole character.
  ScratchDir dir("KitCallLong");
  std::string name = dir.Path() + "\\x";
  for (int i = 0; i < 700; ++i)
    name += "长";
  KestrinError error;
  RecordingLines lines;
  ASSERT_EQ(-1, KestrinTryAnalyzeMemory(name.c_str(), name.c_str(), lines.Interface(), &error));
  const std::size_t kept = std::strlen(error.Message);
  // MessageLength is the length of the whole text, not of the copy, which is how a host learns
  // that the message was cut.
  EXPECT_GT(error.MessageLength, sizeof error.Message);
  EXPECT_LE(kept, sizeof error.Message - 1);
  // One byte goes to the terminator. One more may stay unused, when the next character needs two
  // bytes and only one is left.
  EXPECT_GE(kept, sizeof error.Message - 2);
  // Steps over the copy character by character, two bytes after a lead byte. Were the last byte
  // half a character, the walk would overshoot: four kept bytes holding one single-byte character,
  // one whole pair and a lone lead byte go 1, 3, 5 and miss 4.
  std::size_t at = 0;
  while (at < kept)
    at += IsDBCSLeadByteEx(936, static_cast<BYTE>(error.Message[at])) ? 2 : 1;
  EXPECT_EQ(kept, at) << "the copy splits a character";
}

} // namespace
