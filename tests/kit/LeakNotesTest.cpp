// The check's noted leaks (hostkit/kestrin_leaknotes.h): C++ objects of real
// modules (MinGW g++ -O2 and clang for the MSVC target) named by their
// dynamic type and nothing else named, texts shown, and the groups by type,
// size and heap with the C run-time's heap, the process heap and a module's
// own heap named.
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "NameFixtures.h"
#include "kestrin_check.h"
#include "kestrin_heapnames.h"
#include "support/host/RecordingLines.h"

namespace {

using kestrin_test::RecordingLines;

// A heap whose handle lies in this program's data, as a module keeps one.
HANDLE ownHeap;

struct Noted {
  std::string note, heap;
};

// The leaks' notes by address, from the check's lines (address, size, note, heap).
std::map<std::string, Noted> NotesByAddress(const std::vector<std::string> &lines) {
  std::map<std::string, Noted> notes;
  for (const std::string &line : lines) {
    const std::size_t open = line.rfind("  in heap ");
    EXPECT_NE(std::string::npos, open) << line;
    if (open == std::string::npos || line.size() < 22)
      continue;
    notes[line.substr(0, 8)] = {line.substr(20, open - 20), line.substr(open + 5)};
  }
  return notes;
}

std::string Hex(const void *address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(address)));
  return text;
}

TEST(KitLeakNotes, NamesObjectsAndTextsWhereTheyLiveAndGroupsThem) {
  const HMODULE modules[] = {LoadLibraryA("NamesGcc.dll"), LoadLibraryA("NamesMsvc.dll")};
  ASSERT_NE(nullptr, modules[0]);
  ASSERT_NE(nullptr, modules[1]);
  ownHeap = HeapCreate(0, 0, 0);
  KestrinLeakCheck check;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KestrinCheckBegin(&check, nullptr, nullptr, nullptr));
  check.NoteLeaks = 1;

  std::map<std::string, const char *> expected; // block starts of the fixtures: their names
  std::vector<std::string> msvcObjects;         // the MSVC build's, in the process heap
  std::vector<NameFixture> fixtures(64);
  for (HMODULE module : modules) {
    const auto make = reinterpret_cast<MakeNameFixturesCall>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, MAKE_NAME_FIXTURES)));
    ASSERT_NE(nullptr, make);
    const int count = make(fixtures.data(), static_cast<int>(fixtures.size()));
    for (int i = 0; i < count; ++i)
      if (fixtures[i].Offset == 0) {
        expected[Hex(fixtures[i].Address)] = fixtures[i].Expected;
        if (module == modules[1])
          msvcObjects.push_back(Hex(fixtures[i].Address));
      }
  }
  char *text = _strdup("leaked before exit");
  void *twelve = std::malloc(12);
  std::memset(twelve, 0xA5, 12);
  void *own[3] = {HeapAlloc(ownHeap, 0, 40), HeapAlloc(ownHeap, 0, 40), HeapAlloc(ownHeap, 0, 24)};

  RecordingLines report;
  KestrinError error;
  ASSERT_EQ(0, KestrinCheckEnd(&check, report.Interface(), nullptr, &error)) << error.Message;
  RecordingLines noted;
  ASSERT_EQ(S_OK, KestrinCheckNotes(&check, noted.Interface()));
  const auto notes = NotesByAddress(noted.Lines());
  const auto noteOf = [&notes](const std::string &address) {
    const auto found = notes.find(address);
    if (found != notes.end())
      return found->second;
    ADD_FAILURE() << address << " has no note";
    return Noted{};
  };

  // Every named block is a fixture's object, by its own name; every
  // fixture's object is named (a class without virtual functions is not).
  int named = 0;
  for (const auto &entry : notes) {
    if (entry.second.note.compare(0, 11, "C++ object ") != 0)
      continue;
    ++named;
    const auto found = expected.find(entry.first);
    ASSERT_NE(expected.end(), found) << "a false name: " << entry.first << " " << entry.second.note;
    ASSERT_NE(nullptr, found->second) << entry.second.note;
    EXPECT_EQ(std::string("C++ object ") + found->second, entry.second.note);
  }
  for (const auto &entry : expected) {
    const auto found = notes.find(entry.first);
    ASSERT_NE(notes.end(), found) << entry.first << " is no leak line";
    if (entry.second == nullptr) {
      EXPECT_EQ(std::string::npos, found->second.note.find("C++")) << found->second.note;
    }
  }
  EXPECT_GE(named, 20);

  EXPECT_EQ("text \"leaked before exit\"", noteOf(Hex(text)).note);
  EXPECT_EQ("bytes A5A5A5A5 A5A5A5A5 A5A5A5A5", noteOf(Hex(twelve)).note) << "nothing past the block";
  char crtHeap[KESTRIN_HEAP_NAME_CAPACITY];
  ASSERT_NE(0, KestrinHeapName(KestrinGetCrtHeap(), crtHeap, sizeof crtHeap));
  EXPECT_EQ(0, std::strncmp(crtHeap, "the C run-time's heap, ", 23)) << crtHeap;
  EXPECT_NE(std::string::npos, noteOf(Hex(text)).heap.find(crtHeap)) << noteOf(Hex(text)).heap;
  for (void *block : own)
    EXPECT_NE(std::string::npos, noteOf(Hex(block)).heap.find("(a heap of test_kit.exe)"))
        << noteOf(Hex(block)).heap;
  ASSERT_FALSE(msvcObjects.empty());
  for (const std::string &object : msvcObjects)
    EXPECT_NE(std::string::npos, noteOf(object).heap.find("(the process heap)")) << noteOf(object).heap;

  // Beside the library's lines: each leak's note under its line.
  KestrinLines kept;
  KestrinLinesInit(&kept);
  for (const std::string &line : report.Lines())
    kept.Interface.lpVtbl->Add(&kept.Interface, line.data(), static_cast<int>(line.size()));
  RecordingLines annotated;
  ASSERT_EQ(S_OK, KestrinCheckAnnotate(&check, &kept, annotated.Interface()));
  KestrinLinesFree(&kept);
  ASSERT_EQ(report.Lines().size() + notes.size(), annotated.Lines().size());
  for (std::size_t i = 0; i + 1 < annotated.Lines().size(); ++i) {
    if (annotated.Lines()[i].compare(0, 9, Hex(text) + "\t") == 0) {
      EXPECT_EQ("        → text \"leaked before exit\"", annotated.Lines()[i + 1]);
    }
  }
  EXPECT_EQ(report.Lines().front(), annotated.Lines().front());

  RecordingLines byType, bySize, byHeap;
  ASSERT_EQ(S_OK, KestrinCheckGroups(&check, KestrinGroupByType, 0, byType.Interface()));
  ASSERT_EQ(S_OK, KestrinCheckGroups(&check, KestrinGroupBySize, 0, bySize.Interface()));
  ASSERT_EQ(S_OK, KestrinCheckGroups(&check, KestrinGroupByHeap, 0, byHeap.Interface()));
  const auto hasLine = [](const std::vector<std::string> &lines, const std::string &tail) {
    for (const std::string &line : lines)
      if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        return line;
    return std::string();
  };
  // Both builds make one app::Circle: one group of two.
  const std::string circles = hasLine(byType.Lines(), "bytes  app::Circle");
  ASSERT_FALSE(circles.empty());
  EXPECT_EQ(0, circles.compare(0, 18, "          2 blocks")) << circles;
  EXPECT_FALSE(hasLine(byHeap.Lines(), "(a heap of test_kit.exe)").empty());
  const std::string ownGroup = hasLine(byHeap.Lines(), "(a heap of test_kit.exe)");
  EXPECT_NE(std::string::npos, ownGroup.find(" 3 blocks          104 bytes")) << ownGroup;
  EXPECT_FALSE(hasLine(bySize.Lines(), "12 bytes each").empty());
  for (const auto *lines : {&byType.Lines(), &bySize.Lines(), &byHeap.Lines()})
    EXPECT_EQ(0, lines->front().compare(0, 9, "Leaks by ")) << lines->front();
  // The largest total first.
  unsigned long long previous = ~0ull;
  for (std::size_t i = 1; i < byType.Lines().size(); ++i) {
    const unsigned long long bytes = std::strtoull(byType.Lines()[i].c_str() + 18, nullptr, 10);
    EXPECT_LE(bytes, previous) << byType.Lines()[i];
    previous = bytes;
  }
  RecordingLines top;
  ASSERT_EQ(S_OK, KestrinCheckGroups(&check, KestrinGroupByType, 2, top.Interface()));
  ASSERT_EQ(4u, top.Lines().size());
  EXPECT_NE(std::string::npos, top.Lines()[3].find("more groups")) << top.Lines()[3];
  EXPECT_EQ(E_INVALIDARG, KestrinCheckGroups(&check, static_cast<KestrinGroupBy>(7), 0, top.Interface()));

  KestrinCheckFree(&check);
  std::free(text);
  std::free(twelve);
  HeapDestroy(ownHeap);
  ownHeap = nullptr;
}

TEST(KitLeakNotes, HeapsByName) {
  char name[KESTRIN_HEAP_NAME_CAPACITY];
  EXPECT_EQ(16, KestrinHeapName(GetProcessHeap(), name, sizeof name));
  EXPECT_STREQ("the process heap", name);
  const HANDLE stranger = HeapCreate(0, 0, 0);
  EXPECT_EQ(0, KestrinHeapName(stranger, name, sizeof name)) << name;
  EXPECT_STREQ("", name);
  ownHeap = stranger;
  EXPECT_LT(0, KestrinHeapName(stranger, name, sizeof name));
  EXPECT_STREQ("a heap of test_kit.exe", name);
  ownHeap = nullptr;
  HeapDestroy(stranger);
  EXPECT_EQ(0, KestrinHeapName(nullptr, name, sizeof name));
  // The universal C run-time's heap: its own, or the process heap, as it says.
  const HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
  ASSERT_NE(nullptr, ucrt);
  const auto heapOf = reinterpret_cast<INT_PTR(__cdecl *)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(ucrt, "_get_heap_handle")));
  ASSERT_NE(nullptr, heapOf);
  const HANDLE ucrtHeap = reinterpret_cast<HANDLE>(heapOf());
  EXPECT_LT(0, KestrinHeapName(ucrtHeap, name, sizeof name));
  EXPECT_STREQ(ucrtHeap == GetProcessHeap() ? "the process heap" : "the C run-time's heap, ucrtbase.dll",
               name);
  char small[8];
  EXPECT_EQ(7, KestrinHeapName(GetProcessHeap(), small, sizeof small)) << "cut to fit";
}

} // namespace
