// The annotation of blocks (kestrin_names.h): C++ objects of real modules
// named by their dynamic type, MinGW g++ and clang for the MSVC target;
// fake run-time type information and pointers of every other kind named
// never; texts, string records and Pascal dynamic arrays inside their block
// only; a C program's heaps swept without a false name. After the tests
// the process raises and continues an exception of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NameFixtures.h"
#include "kestrin_names.h"
#include "support/host/ToolRun.h"

// libstdc++'s own record of class types, whose table a fake type_info takes.
extern "C" const void *const _ZTVN10__cxxabiv117__class_type_infoE[];

namespace {

std::string BesideTest(const char *name) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + name;
}

// A fixture module, loaded for the owner's lifetime, and its objects.
class FixtureModule {
public:
  explicit FixtureModule(const char *name) : module_(LoadLibraryA(BesideTest(name).c_str())) {
    const auto make =
        module_ != nullptr
            ? reinterpret_cast<MakeNameFixturesCall>(
                  reinterpret_cast<void *>(GetProcAddress(module_, MAKE_NAME_FIXTURES)))
            : nullptr;
    if (make != nullptr) {
      fixtures_.resize(64);
      fixtures_.resize(static_cast<size_t>(make(fixtures_.data(), 64)));
    }
  }
  ~FixtureModule() { Unload(); }
  FixtureModule(const FixtureModule &) = delete;
  FixtureModule &operator=(const FixtureModule &) = delete;

  const std::vector<NameFixture> &Fixtures() const { return fixtures_; }
  void Unload() {
    if (module_ != nullptr)
      FreeLibrary(module_);
    module_ = nullptr;
  }

private:
  HMODULE module_;
  std::vector<NameFixture> fixtures_;
};

SIZE_T SizeOf(const NameFixture &fixture) {
  return fixture.Size != 0 ? fixture.Size : KESTRIN_SIZE_UNKNOWN;
}

struct ModuleCase {
  const char *module;
  KestrinNoteAbi abi;
};

class NamesOfModule : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(NamesOfModule, NamesEachObjectByItsDynamicType) {
  FixtureModule module(GetParam().module);
  ASSERT_GE(module.Fixtures().size(), 16u) << GetParam().module;
  for (const NameFixture &fixture : module.Fixtures()) {
    KestrinNote note;
    KestrinNoteBlock(fixture.Address, SizeOf(fixture), 0, &note);
    if (fixture.Expected == nullptr) {
      EXPECT_NE(KestrinNoteObject, note.Kind) << fixture.What << ": " << note.Text;
      continue;
    }
    EXPECT_EQ(KestrinNoteObject, note.Kind) << fixture.What;
    EXPECT_STREQ(fixture.Expected, note.Text) << fixture.What;
    EXPECT_EQ(fixture.Offset, note.Offset) << fixture.What;
    EXPECT_EQ(GetParam().abi, note.Abi) << fixture.What;
  }
}

TEST_P(NamesOfModule, NamesNoPartAsTheBlockItLiesIn) {
  // The part of a second base does not begin its object's block: given as a
  // block (with a size), it is no object.
  FixtureModule module(GetParam().module);
  int parts = 0;
  for (const NameFixture &fixture : module.Fixtures())
    if (fixture.Offset != 0) {
      ++parts;
      char name[64];
      EXPECT_EQ(0u, KestrinObjectTypeName(fixture.Address, 64, name, sizeof name, nullptr,
                                          nullptr))
          << fixture.What;
    }
  EXPECT_EQ(1, parts);
}

TEST_P(NamesOfModule, NamesNothingOnceItsModuleIsUnloaded) {
  FixtureModule module(GetParam().module);
  ASSERT_FALSE(module.Fixtures().empty());
  const std::vector<NameFixture> fixtures = module.Fixtures();
  module.Unload();
  for (const NameFixture &fixture : fixtures) {
    KestrinNote note;
    KestrinNoteBlock(fixture.Address, SizeOf(fixture), 0, &note);
    EXPECT_NE(KestrinNoteObject, note.Kind) << fixture.What << ": " << note.Text;
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, NamesOfModule,
                         ::testing::Values(ModuleCase{"NamesGcc.dll", KestrinAbiItanium},
                                           ModuleCase{"NamesMsvc.dll", KestrinAbiMsvc}),
                         [](const ::testing::TestParamInfo<ModuleCase> &info) {
                           return info.param.abi == KestrinAbiItanium ? std::string("MinGW")
                                                                      : std::string("Msvc");
                         });

// ---- fake run-time type information, in this program's constant data ----

void Slot() {}

struct FakeTypeInfo {
  const void *table;
  const char *name;
};

struct FakeItaniumTable {
  intptr_t offsetToTop;
  const void *typeInfo;
  void (*slot)();
};

const void *const kRecordTable = &_ZTVN10__cxxabiv117__class_type_infoE[2];
extern const FakeTypeInfo kGoodInfo = {&_ZTVN10__cxxabiv117__class_type_infoE[2],
                                       "N3app11CounterfeitE"};
extern const FakeItaniumTable kGoodTable = {0, &kGoodInfo, &Slot};
// A type_info whose own table is an ordinary class's (this fake's own).
extern const FakeTypeInfo kPlainInfo = {&kGoodTable.slot, "N3app6CircleE"};
extern const FakeItaniumTable kFakeInfoTable = {0, &kPlainInfo, &Slot};

#define NAMED_TABLE(id, text)                                                                      \
  extern const FakeTypeInfo id##Info = {&_ZTVN10__cxxabiv117__class_type_infoE[2], text};          \
  extern const FakeItaniumTable id##Table = {0, &id##Info, &Slot};
NAMED_TABLE(kTruncated, "N3app6Circ")
NAMED_TABLE(kUnended, "N3app6Circle")
NAMED_TABLE(kTrailing, "N3app6CircleEXX")
NAMED_TABLE(kControl, "N3app6Cir\x01leE")
NAMED_TABLE(kEmpty, "")
NAMED_TABLE(kFunction, "FvvE")
NAMED_TABLE(kLocal, "Z4mainE5Local")
#undef NAMED_TABLE

extern const FakeItaniumTable kPositiveOffset = {4, &kGoodInfo, &Slot};
extern const FakeItaniumTable kOddOffset = {-6, &kGoodInfo, &Slot};
extern const FakeItaniumTable kFarOffset = {-0x40000000, &kGoodInfo, &Slot};
extern const FakeItaniumTable kSecondPart = {-8, &kGoodInfo, &Slot};
// The same, but writable.
FakeItaniumTable writableTable = {0, &kGoodInfo, &Slot};

// The MSVC records.
struct FakeDescriptor {
  const void *table;
  const void *spare;
  char name[24];
};
struct FakeLocator {
  DWORD signature, offset, constructorOffset;
  const FakeDescriptor *type;
  const void *hierarchy;
};
struct FakeHierarchy {
  DWORD signature, attributes, count;
  const void *const *bases;
};
struct FakeMsvcTable {
  const FakeLocator *locator;
  void (*slot)();
};

extern const FakeDescriptor kDescriptor = {&kRecordTable, nullptr, ".?AVFake@app@@"};
extern const FakeDescriptor kOtherDescriptor = {&kRecordTable, nullptr, ".?AVOther@app@@"};
extern const FakeDescriptor kUnendedDescriptor = {&kRecordTable, nullptr, ".?AVFake@app"};
extern const FakeDescriptor kBadDescriptor = {&kRecordTable, nullptr, ".?AVFa ke@app@@"};
extern const FakeDescriptor *const kBase[] = {&kDescriptor};
extern const FakeDescriptor *const kOtherBase[] = {&kOtherDescriptor};
extern const FakeDescriptor *const kUnendedBase[] = {&kUnendedDescriptor};
extern const FakeDescriptor *const kBadBase[] = {&kBadDescriptor};
extern const void *const kBaseArray[] = {&kBase};
extern const void *const kOtherBaseArray[] = {&kOtherBase};
extern const void *const kUnendedBaseArray[] = {&kUnendedBase};
extern const void *const kBadBaseArray[] = {&kBadBase};
extern const FakeHierarchy kHierarchy = {0, 0, 1, kBaseArray};
extern const FakeHierarchy kOtherHierarchy = {0, 0, 1, kOtherBaseArray};
extern const FakeHierarchy kUnendedHierarchy = {0, 0, 1, kUnendedBaseArray};
extern const FakeHierarchy kBadHierarchy = {0, 0, 1, kBadBaseArray};
extern const FakeHierarchy kNoBases = {0, 0, 0, kBaseArray};

#define MSVC_TABLE(id, signature, offset, descriptor, hierarchy)                                   \
  extern const FakeLocator id##Locator = {signature, offset, 0, &descriptor, &hierarchy};          \
  extern const FakeMsvcTable id = {&id##Locator, &Slot};
MSVC_TABLE(kMsvcGood, 0, 0, kDescriptor, kHierarchy)
MSVC_TABLE(kMsvcPart, 0, 8, kDescriptor, kHierarchy)
MSVC_TABLE(kMsvcSignature, 1, 0, kDescriptor, kHierarchy)
MSVC_TABLE(kMsvcOtherBase, 0, 0, kDescriptor, kOtherHierarchy)
MSVC_TABLE(kMsvcNoBases, 0, 0, kDescriptor, kNoBases)
MSVC_TABLE(kMsvcUnended, 0, 0, kUnendedDescriptor, kUnendedHierarchy)
MSVC_TABLE(kMsvcBadName, 0, 0, kBadDescriptor, kBadHierarchy)
MSVC_TABLE(kMsvcOddOffset, 0, 6, kDescriptor, kHierarchy)
#undef MSVC_TABLE

int writableWord = 5;

// The name the annotation gives an object whose first word is FirstWord.
std::string NameOfFirstWord(const void *firstWord, SIZE_T size, SIZE_T *offset = nullptr) {
  const void *object[4] = {firstWord, nullptr, nullptr, nullptr};
  char name[128];
  SIZE_T at = 0;
  if (KestrinObjectTypeName(object, size, name, sizeof name, &at, nullptr) == 0)
    return "";
  if (offset != nullptr)
    *offset = at;
  return name;
}

TEST(FakeTypeInformation, OnlyAWellFormedRecordGetsAName) {
  // The controls: well-formed records pass, so each refusal below is for
  // the one thing its case breaks.
  EXPECT_EQ("app::Counterfeit", NameOfFirstWord(&kGoodTable.slot, 16));
  EXPECT_EQ("app::Fake", NameOfFirstWord(&kMsvcGood.slot, 16));
  struct Case {
    const char *what;
    const void *table;
    SIZE_T size;
  } cases[] = {
      {"a type_info whose table is no class type record's", &kFakeInfoTable.slot, 16},
      {"a truncated name", &kTruncatedTable.slot, 16},
      {"a name without its end", &kUnendedTable.slot, 16},
      {"more after the name", &kTrailingTable.slot, 16},
      {"a control byte in the name", &kControlTable.slot, 16},
      {"an empty name", &kEmptyTable.slot, 16},
      {"a function type", &kFunctionTable.slot, 16},
      {"a local class", &kLocalTable.slot, 16},
      {"a positive offset to top", &kPositiveOffset.slot, 16},
      {"an odd offset to top", &kOddOffset.slot, KESTRIN_SIZE_UNKNOWN},
      {"an offset to top beyond any object", &kFarOffset.slot, KESTRIN_SIZE_UNKNOWN},
      {"a second base's part as a block", &kSecondPart.slot, 16},
      {"a table in writable data", &writableTable.slot, 16},
      {"a locator's signature of another layout", &kMsvcSignature.slot, 16},
      {"a hierarchy whose first base is another class", &kMsvcOtherBase.slot, 16},
      {"a hierarchy without bases", &kMsvcNoBases.slot, 16},
      {"a decorated name without its end", &kMsvcUnended.slot, 16},
      {"a space in a decorated name", &kMsvcBadName.slot, 16},
      {"an odd subobject offset", &kMsvcOddOffset.slot, KESTRIN_SIZE_UNKNOWN},
      {"a part as a block", &kMsvcPart.slot, 16},
      {"a table too small for its block", &kGoodTable.slot, 3},
  };
  for (const Case &c : cases)
    EXPECT_EQ("", NameOfFirstWord(c.table, c.size)) << c.what;
}

TEST(FakeTypeInformation, NamesAPartWithItsOffsetWhenNoBlockIsGiven) {
  SIZE_T offset = 0;
  EXPECT_EQ("app::Counterfeit", NameOfFirstWord(&kSecondPart.slot, KESTRIN_SIZE_UNKNOWN, &offset));
  EXPECT_EQ(8u, offset);
  EXPECT_EQ("app::Fake", NameOfFirstWord(&kMsvcPart.slot, KESTRIN_SIZE_UNKNOWN, &offset));
  EXPECT_EQ(8u, offset);
}

TEST(FakeTypeInformation, NoPointerOfAnotherKindGetsAName) {
  void *heapBlock = std::malloc(64);
  ASSERT_NE(nullptr, heapBlock);
  std::memset(heapBlock, 0, 64);
  // A table in the heap, pointing at a well-formed type_info.
  auto *heapTable = static_cast<FakeItaniumTable *>(std::malloc(sizeof(FakeItaniumTable)));
  ASSERT_NE(nullptr, heapTable);
  *heapTable = kGoodTable;
  struct Case {
    const char *what;
    const void *word;
  } cases[] = {
      {"null", nullptr},
      {"a small number", reinterpret_cast<const void *>(0x12)},
      {"all bits set", reinterpret_cast<const void *>(~static_cast<uintptr_t>(0))},
      {"into a heap", heapBlock},
      {"into the heap's middle", static_cast<char *>(heapBlock) + 32},
      {"a table in a heap", &heapTable->slot},
      {"into code", reinterpret_cast<const void *>(&Slot)},
      {"into writable data", &writableWord},
      {"into constant text", "N3app6CircleE"},
      {"at a type_info itself", &kGoodInfo},
      {"into a system module's code", reinterpret_cast<const void *>(&GetProcAddress)},
      {"at a module's headers", GetModuleHandleA(nullptr)},
      {"at the stack", &heapBlock},
  };
  for (const Case &c : cases) {
    EXPECT_EQ("", NameOfFirstWord(c.word, 16)) << c.what;
    EXPECT_EQ("", NameOfFirstWord(c.word, KESTRIN_SIZE_UNKNOWN)) << c.what;
  }
  std::free(heapTable);
  std::free(heapBlock);
}

// ---- texts, records, arrays and bytes --------------------------------

// Two pages: the first readable, the second no-access, so that a block can
// end where memory does.
class EdgePages {
public:
  EdgePages()
      : base_(static_cast<char *>(
            VirtualAlloc(nullptr, 2 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
    DWORD old;
    if (base_ != nullptr)
      VirtualProtect(base_ + 4096, 4096, PAGE_NOACCESS, &old);
  }
  ~EdgePages() {
    if (base_ != nullptr)
      VirtualFree(base_, 0, MEM_RELEASE);
  }
  EdgePages(const EdgePages &) = delete;
  EdgePages &operator=(const EdgePages &) = delete;

  // Memory at the first page's start, or ending at its end.
  char *Place(const std::string &memory, bool atEnd = false) {
    char *at = atEnd ? base_ + 4096 - memory.size() : base_;
    std::memset(base_, 0x5C, 4096);
    std::memcpy(at, memory.data(), memory.size());
    return at;
  }
  char *Gone() const { return base_ + 4096; }

private:
  char *base_;
};

std::string Words(std::initializer_list<uint32_t> words) {
  std::string text;
  for (uint32_t word : words)
    text.append(reinterpret_cast<const char *>(&word), sizeof word);
  return text;
}

const SIZE_T kUnknown = KESTRIN_SIZE_UNKNOWN;

struct BlockCase {
  const char *what;
  std::string memory; // the block and what lies after it
  SIZE_T size;
  DWORD flags;
  KestrinNoteKind kind;
  const char *text;    // null: not checked
  SIZE_T offset;       // of the text
  SIZE_T count;        // text bytes or array elements
  SIZE_T elementSize;
  DWORD byteCount;
};

TEST(BlockContents, TextsRecordsAndArraysInsideTheirBlock) {
  const std::string leaked("leaked before exit\0\x5C\x5C\x5C", 22);
  const std::string sqliteText =
      Words({24, 0}) + std::string("CREATE TABLE t(x)\0\0\0\0\0\0\0", 24);
  const std::string gbk = std::string("未关闭的连接") + '\0';
  const std::string xyz = Words({1, 3}) + std::string("XYZ\0", 4);
  const std::string byteArray = Words({1, 5}) + "hijklm";
  const std::string intArray = Words({1, 2, 10, 20, 30});
  const std::string pascalString = Words({0x0001FDE9, 1, 3}) + std::string("abc\0", 4);
  const BlockCase cases[] = {
      {"a C string", leaked, 19, 0, KestrinNoteText, "leaked before exit", 0, 18, 0, 16},
      {"a C string, size not known", leaked, kUnknown, 0, KestrinNoteText, "leaked before exit", 0,
       18, 0, 16},
      {"a GBK text", gbk, gbk.size(), 0, KestrinNoteText, "未关闭的连接", 0, 12, 0, 13},
      {"three characters", std::string("abc\0", 4), 4, 0, KestrinNoteBytes, "", 0, 0, 0, 4},
      {"a text whose zero byte is past the block", std::string("abcdefghijkl\0", 13), 12, 0,
       KestrinNoteBytes, "", 0, 0, 0, 12},
      {"the same, its zero byte the block's last", std::string("abcdefghijkl\0", 13), 13, 0,
       KestrinNoteText, "abcdefghijkl", 0, 12, 0, 13},
      {"a GBK lead byte before a blank", std::string("\x81 abcd\0", 7), 7, 0, KestrinNoteBytes, "",
       0, 0, 0, 7},
      {"a control byte", std::string("abc\x01" "defg\0", 9), 9, 0, KestrinNoteBytes, "", 0, 0, 0,
       9},
      {"the database's size header, then text", sqliteText, 32, 0, KestrinNoteText,
       "CREATE TABLE t(x)", 8, 17, 0, 16},
      {"the same, size not known", sqliteText, kUnknown, 0, KestrinNoteText, "CREATE TABLE t(x)",
       8, 17, 0, 16},
      {"a size header that is not the block's", sqliteText, 40, 0, KestrinNoteBytes, "", 0, 0, 0,
       16},
      {"an 8-byte block that starts like a string record", xyz, 8, 0, KestrinNoteBytes, "", 0, 0,
       0, 8},
      {"the same block with its characters", xyz, 12, 0, KestrinNoteCountedString, "XYZ", 0, 3, 0,
       12},
      {"the same, size not known", xyz, kUnknown, 0, KestrinNoteCountedString, "XYZ", 0, 3, 0, 16},
      // Wine's own programs hold many structures that begin with a small
      // number, 3 and a pointer (three bytes and its zero top byte).
      {"a bigger block that begins like the record", xyz + Words({0, 0, 0, 0, 0}), 32, 0,
       KestrinNoteBytes, "", 0, 0, 0, 16},
      {"a record whose characters hold a control byte", Words({1, 3}) + std::string("H\x01v\0", 4),
       12, 0, KestrinNoteBytes, "", 0, 0, 0, 12},
      {"an 8-byte Pascal block", xyz, 8, KESTRIN_NOTE_PASCAL, KestrinNoteBytes, "", 0, 0, 0, 8},
      {"a Pascal array of bytes", byteArray, 14, KESTRIN_NOTE_PASCAL, KestrinNoteDynamicArray, "",
       0, 6, 1, 14},
      {"a Pascal array of integers", intArray, 20, KESTRIN_NOTE_PASCAL, KestrinNoteDynamicArray,
       "", 0, 3, 4, 16},
      {"an array of bytes but not from Pascal", byteArray, 14, 0, KestrinNoteBytes, "", 0, 0, 0,
       14},
      {"elements that do not fill the block", byteArray + "n", 15, KESTRIN_NOTE_PASCAL,
       KestrinNoteBytes, "", 0, 0, 0, 15},
      {"no reference", Words({0, 5}) + "hijklm", 14, KESTRIN_NOTE_PASCAL, KestrinNoteBytes, "", 0,
       0, 0, 14},
      {"a Pascal string is no array", pascalString, 16, KESTRIN_NOTE_PASCAL, KestrinNoteBytes, "",
       0, 0, 0, 16},
      {"an empty block", "", 0, 0, KestrinNoteBytes, "", 0, 0, 0, 0},
  };
  EdgePages pages;
  for (const BlockCase &c : cases) {
    KestrinNote note;
    const char *block = pages.Place(c.memory);
    EXPECT_EQ(c.kind, KestrinNoteBlock(block, c.size, c.flags, &note)) << c.what;
    EXPECT_STREQ(c.text, note.Text) << c.what;
    EXPECT_EQ(c.offset, note.Offset) << c.what;
    EXPECT_EQ(c.count, note.Count) << c.what;
    EXPECT_EQ(c.elementSize, note.ElementSize) << c.what;
    EXPECT_EQ(c.byteCount, note.ByteCount) << c.what;
    EXPECT_EQ(0, std::memcmp(block, note.Bytes, note.ByteCount)) << c.what;
  }
}

TEST(BlockContents, ALongTextIsCutAtAWholeCharacter) {
  EdgePages pages;
  std::string text = "x";
  while (text.size() < 600)
    text += "汉字";
  KestrinNote note;
  ASSERT_EQ(KestrinNoteText, KestrinNoteBlock(pages.Place(text + '\0'), text.size() + 1, 0, &note));
  EXPECT_EQ(text.size(), note.Count);
  EXPECT_TRUE(note.Truncated);
  const size_t kept = std::strlen(note.Text);
  EXPECT_EQ(255u, kept); // "x" and 127 whole pairs
  EXPECT_EQ(0, std::memcmp(text.data(), note.Text, kept));
}

TEST(BlockContents, MemoryThatEndsGivesWhatLiesBeforeIt) {
  EdgePages pages;
  KestrinNote note;
  // Text running into the no-access page: no text, the bytes up to it.
  const char *block = pages.Place("abcdefgh", true);
  EXPECT_EQ(KestrinNoteBytes, KestrinNoteBlock(block, kUnknown, 0, &note));
  EXPECT_EQ(8u, note.ByteCount);
  EXPECT_EQ(KestrinNoteBytes, KestrinNoteBlock(block, 8, 0, &note));
  EXPECT_EQ(8u, note.ByteCount);
  // A string record whose characters would lie past memory's end.
  block = pages.Place(Words({1, 40}), true);
  EXPECT_EQ(KestrinNoteBytes, KestrinNoteBlock(block, kUnknown, 0, &note));
  // And memory that is not there.
  EXPECT_EQ(KestrinNoteUnreadable, KestrinNoteBlock(pages.Gone(), 16, 0, &note));
  EXPECT_EQ(0u, note.ByteCount);
  EXPECT_EQ(KestrinNoteUnreadable, KestrinNoteBlock(nullptr, kUnknown, 0, &note));
}

// ---- a C program's heaps -----------------------------------------------

TEST(HeapSweep, NamesNothingButTheObjectsInAProgramsHeaps) {
  const char *const runs[][3] = {{"", "alone", "names-sweep-alone.out"},
                                 {"NamesGcc.dll", "with the MinGW objects", "names-sweep-gcc.out"},
                                 {"NamesMsvc.dll", "with the MSVC-ABI objects",
                                  "names-sweep-msvc.out"}};
  for (const auto &run : runs) {
    const std::string output = BesideTest(run[2]);
    const std::string fixture = run[0][0] != '\0' ? BesideTest(run[0]) : std::string();
    const kestrin_test::ToolRun result = kestrin_test::RunTool("NamesSweep.exe", fixture, output);
    EXPECT_EQ(0u, result.exitCode) << run[1] << "\n" << result.output;
    EXPECT_NE(std::string::npos, result.out.find("false names 0, missed 0")) << result.output;
    EXPECT_NE(std::string::npos, result.out.find("own exception continued")) << result.output;
    RecordProperty(std::string("sweep ") + run[1], result.out.substr(0, result.out.find('\n')));
    DeleteFileA(output.c_str());
    DeleteFileA((output + ".err").c_str());
  }
}

// ---- the process afterwards --------------------------------------------

constexpr DWORD kOwnCode = 0xE04E4D54;
LONG ownContinued = 0;

LONG WINAPI ContinueOwnCode(EXCEPTION_POINTERS *pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != kOwnCode)
    return EXCEPTION_CONTINUE_SEARCH;
  InterlockedIncrement(&ownContinued);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// After every test, the process's own exception still reaches its own
// handler and continues: nothing the annotation did stands in the way.
class OwnExceptionAfterwards : public ::testing::Environment {
public:
  void TearDown() override {
    PVOID handler = AddVectoredExceptionHandler(1, ContinueOwnCode);
    ASSERT_NE(nullptr, handler);
    RaiseException(kOwnCode, 0, 0, nullptr);
    RemoveVectoredExceptionHandler(handler);
    EXPECT_EQ(1, ownContinued);
  }
};

const auto *const ownExceptionAfterwards =
    ::testing::AddGlobalTestEnvironment(new OwnExceptionAfterwards);

} // namespace
