// DescribeBlock and the fault-proof reader under it: the classification of a
// block by its first bytes, the boundary words of each kind, blocks and texts
// that run into a no-access page, and the guard that turns a fault of the copy
// itself into a failed read.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "leakreport/KestrinFrm.h"
#include "leakreport/SafeRead.h"
#include "support/framework/StructuredGuard.h"

using namespace kestrin;

namespace {

constexpr size_t kPage = 4096;

// Readable pages followed by one PAGE_NOACCESS page (the edge): fresh pages
// from the system (at a given address when one is asked for; Ok() tells
// whether the system gave it), or pages of this executable's own image.
class EdgePages {
public:
  explicit EdgePages(size_t readablePages = 1, uintptr_t at = 0) : size_(readablePages * kPage) {
    base_ = static_cast<unsigned char *>(VirtualAlloc(reinterpret_cast<void *>(at), size_ + kPage,
                                                      MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base_ != nullptr && !Protect(PAGE_NOACCESS)) {
      VirtualFree(base_, 0, MEM_RELEASE);
      base_ = nullptr;
    }
  }
  // One readable page and the edge inside the executable's image: loaded at
  // 0x400000, below 16 MiB, where a host's class records lie.
  static std::unique_ptr<EdgePages> InImage() {
    static unsigned char storage[3 * kPage];
    const uintptr_t page = (reinterpret_cast<uintptr_t>(storage) + kPage - 1) & ~(kPage - 1);
    return std::unique_ptr<EdgePages>(new EdgePages(reinterpret_cast<unsigned char *>(page)));
  }
  ~EdgePages() {
    if (base_ == nullptr)
      return;
    if (inImage_)
      Protect(PAGE_READWRITE);
    else
      VirtualFree(base_, 0, MEM_RELEASE);
  }
  EdgePages(const EdgePages &) = delete;
  EdgePages &operator=(const EdgePages &) = delete;

  bool Ok() const { return base_ != nullptr; }
  unsigned char *Begin() const { return base_; }
  unsigned char *Edge() const { return base_ + size_; }
  // Copies Bytes so that their last byte is the last readable one.
  const void *AtEdge(const std::string &bytes) const {
    unsigned char *start = Edge() - bytes.size();
    std::memcpy(start, bytes.data(), bytes.size());
    return start;
  }

private:
  explicit EdgePages(unsigned char *image) : size_(kPage), base_(image), inImage_(true) {
    if (!Protect(PAGE_NOACCESS))
      base_ = nullptr;
  }
  bool Protect(DWORD protection) {
    DWORD old = 0;
    return VirtualProtect(Edge(), kPage, protection, &old) != 0;
  }

  size_t size_;
  unsigned char *base_;
  bool inImage_ = false;
};

std::string Le32(uint32_t value) {
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                         static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
  return std::string(bytes, 4);
}

std::string Hex(const std::string &bytes) {
  std::string hex;
  for (unsigned char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

uint32_t AddressOf(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A class record at Record: the word at Record - 44 points at Name.
void PlaceClassRecord(uintptr_t record, const void *name) {
  const uint32_t nameAddress = AddressOf(name);
  std::memcpy(reinterpret_cast<void *>(record - 44), &nameAddress, 4);
}

std::string Named(const std::string &name) {
  return std::string(1, static_cast<char>(name.size())) + name;
}

const std::string kTail = "0123456789ABCDEF"; // filler after the words of a block

// A class record at offset 0x100 of a readable page of the executable's
// image (below 16 MiB, where a host's class records lie), the no-access edge
// behind that page, and an object whose first word points at the record.
struct ObjectInImage {
  std::unique_ptr<EdgePages> low = EdgePages::InImage();
  uintptr_t record = reinterpret_cast<uintptr_t>(low->Begin()) + 0x100;
  std::string object = Le32(static_cast<uint32_t>(record)) + kTail;

  void Check() const {
    ASSERT_TRUE(low->Ok());
    ASSERT_LT(reinterpret_cast<uintptr_t>(low->Edge()) + 44, uintptr_t(0xFFFFFE))
        << "the executable's image lies too high for a class record";
  }
};

} // namespace

TEST(DescribeBlock, ClassifiesByTheFirstWords) {
  const struct {
    const char *what;
    std::string block;
    std::string expected; // empty: "Ｂ" or "ｓ" with the 16 bytes, as Mark says
    const char *mark;
  } cases[] = {
      {"just below the class record range", Le32(0xFFFFF) + kTail, "", "Ｂ"},
      {"just above the class record range", Le32(0xFFFFFF) + kTail, "", "Ｂ"},
      {"reference count 10000", Le32(10000) + Le32(3) + "abc" + kTail, "", "Ｂ"},
      {"negative first word", Le32(0x80000000) + Le32(3) + "abc" + kTail, "", "Ｂ"},
      {"first word -1", Le32(0xFFFFFFFF) + kTail, "", "Ｂ"},
      {"highest count and length", Le32(9999) + Le32(8191) + "Abc" + '\0' + kTail, "Ｓ\tAbc", ""},
      {"length 8192", Le32(9999) + Le32(8192) + "Abc" + '\0' + kTail, "", "ｓ"},
      {"count 0, length 1", Le32(0) + Le32(1) + "A" + '\0' + kTail, "Ｓ\tA", ""},
      {"zeroed block", std::string(16, '\0'), "", "ｓ"},
      {"length 0", Le32(1) + Le32(0) + "Abc" + '\0' + kTail, "", "ｓ"},
      {"negative length", Le32(1) + Le32(0xFFFFFFFF) + "Abc" + '\0' + kTail, "", "ｓ"},
      {"text starts with a tab", Le32(1) + Le32(3) + "\tab" + '\0' + kTail, "", "ｓ"},
      {"text starts with 0x1F",
       Le32(1) + Le32(3) +
           "\x1F"
           "ab" +
           '\0' + kTail,
       "", "ｓ"},
      {"text starts with a space", Le32(1) + Le32(3) + " ab" + '\0' + kTail, "Ｓ\t ab", ""},
      {"text starts with a Chinese character", Le32(1) + Le32(4) + "日志" + '\0' + kTail,
       "Ｓ\t日志", ""},
      {"text starts with 0xFF",
       Le32(1) + Le32(2) +
           "\xFF"
           "a" +
           '\0' + kTail,
       "Ｓ\t\xFF"
       "a",
       ""},
      {"zero byte before the stated length", Le32(1) + Le32(9) + "ab" + '\0' + "cdefgh" + '\0',
       "Ｓ\tab", ""},
      {"text longer than the stated length", Le32(1) + Le32(2) + "abcdefgh" + '\0' + kTail,
       "Ｓ\tabcdefgh", ""},
  };
  for (const auto &c : cases) {
    const std::string expected =
        c.expected.empty() ? std::string(c.mark) + "\t" + Hex(c.block.substr(0, 16)) : c.expected;
    EXPECT_EQ(expected, DescribeBlock(c.block.data())) << c.what;
  }
}

TEST(DescribeBlock, MarksAreFullWidthGbkLetters) {
  const std::string block = Le32(10000) + kTail;
  const std::string desc = DescribeBlock(block.data());
  ASSERT_EQ(2u + 1 + 32, desc.size());
  EXPECT_EQ("\xA3\xC2\t", desc.substr(0, 3));    // "Ｂ"
  EXPECT_EQ("\xA3\xD8", DescribeBlock(nullptr)); // "Ｘ", no tab
  const std::string odd(16, '\0');
  EXPECT_EQ("\xA3\xF3\t", DescribeBlock(odd.data()).substr(0, 3)); // "ｓ"
}

TEST(DescribeBlock, NamesAnObjectByItsClassRecord) {
  const ObjectInImage image;
  ASSERT_NO_FATAL_FAILURE(image.Check());
  const uintptr_t record = image.record;
  const std::string &object = image.object;

  const std::string shortName = Named("TLeakyThing");
  PlaceClassRecord(record, shortName.data());
  EXPECT_EQ("Ｃ\tTLeakyThing", DescribeBlock(object.data()));

  const std::string longName = Named(std::string(255, 'N'));
  PlaceClassRecord(record, longName.data());
  const std::string desc = DescribeBlock(object.data());
  EXPECT_EQ(258u, desc.size());
  EXPECT_EQ("Ｃ\t" + std::string(255, 'N'), desc);
}

// Only a plausible class name makes an object: 1 to 255 identifier bytes
// (ASCII letters, digits, underscores, bytes of 0x80 and above), the first no
// digit. Any other "name" leaves the block to the tests that follow, which
// show a first word of 0x100000 and above as its 16 bytes.
TEST(DescribeBlock, AClassRecordWhoseNameIsNoIdentifierIsNoObject) {
  const ObjectInImage image;
  ASSERT_NO_FATAL_FAILURE(image.Check());
  const uintptr_t record = image.record;
  const std::string &object = image.object;
  const struct {
    const char *what;
    std::string name;
    bool named;
  } cases[] = {
      {"Chinese letters", "T测试类", true},
      {"a single letter", "A", true},
      {"an underscore alone", "_", true},
      {"digits after the first", "TOrder2_x9", true},
      {"bytes 0x80 and 0xFF", "\x80\xFF", true},
      {"empty", "", false},
      {"a digit first", "1Order", false},
      {"a space", "T Order", false},
      {"a tab", "T\tOrder", false},
      {"a line feed", "TOrder\n", false},
      {"CR LF", "T\r\nOrder", false},
      {"a NUL", std::string("T\0Order", 7), false},
      {"0x01", "\x01TOrder", false},
      {"0x1F", "T\x1F", false},
      {"0x7F", "T\x7F", false},
      {"a path", "C:\\windows\\system32", false},
      {"a dot", "T.Order", false},
      {"a dollar", "T$Order", false},
  };
  for (const auto &c : cases) {
    const std::string name = Named(c.name);
    PlaceClassRecord(record, name.data());
    const std::string expected = c.named ? "Ｃ\t" + c.name : "Ｂ\t" + Hex(object.substr(0, 16));
    EXPECT_EQ(expected, DescribeBlock(object.data())) << c.what;
  }

  // A block of 4 readable bytes whose record names no class: its first word.
  EdgePages pages;
  ASSERT_TRUE(pages.Ok());
  const std::string spaced = Named("T Order");
  PlaceClassRecord(record, spaced.data());
  const std::string word = object.substr(0, 4);
  EXPECT_EQ("Ｂ\t" + Hex(word), DescribeBlock(pages.AtEdge(word)));
}

// Heaps lie in the range of class records, so the first word of many a
// block (a pointer to another block) points into one: what lies 44 bytes
// before is heap data, never a class record. Every block of this process's
// heaps, read as if its first word pointed into a heap, is named only by a
// plausible class name.
TEST(DescribeBlock, AFirstWordThatPointsIntoAHeapNamesNoClass) {
  const size_t kMostTargets = 100000;
  std::vector<uintptr_t> inRange; // filled while the heaps are locked: no allocation then
  inRange.reserve(kMostTargets + 16);
  HANDLE heaps[64];
  const DWORD heapCount = GetProcessHeaps(64, heaps);
  ASSERT_GT(heapCount, 0u);
  for (DWORD h = 0; h < heapCount && h < 64; ++h) {
    if (!HeapLock(heaps[h]))
      continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[h], &entry) && inRange.size() < kMostTargets) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(entry.lpData);
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && at >= 0x100000 && at <= 0xFFFFFE - 64)
        for (uintptr_t offset = 0; offset < 64 && offset < entry.cbData; offset += 16)
          inRange.push_back(at + offset);
    }
    HeapUnlock(heaps[h]);
  }
  ASSERT_GT(inRange.size(), 1000u) << "too few heap blocks below 16 MiB to show anything";
  size_t described = 0;
  for (const uintptr_t target : inRange) {
    const std::string block = Le32(static_cast<uint32_t>(target)) + kTail;
    const std::string desc = DescribeBlock(block.data());
    if (desc.compare(0, 2, "Ｃ") != 0) {
      ++described;
      continue;
    }
    const std::string name = desc.substr(3);
    const bool identifier = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                            std::all_of(name.begin(), name.end(), [](char ch) {
                              const unsigned char c = static_cast<unsigned char>(ch);
                              return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                     (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
                            });
    ASSERT_TRUE(identifier) << "a heap's bytes taken for a class name at " << std::hex << target
                            << ": " << Hex(name);
  }
  EXPECT_GT(described, 0u);
}

TEST(DescribeBlock, AnObjectWhoseClassRecordCannotBeReadShowsItsFirstWord) {
  const ObjectInImage image;
  ASSERT_NO_FATAL_FAILURE(image.Check());
  const auto &low = image.low;
  const uintptr_t edge = reinterpret_cast<uintptr_t>(low->Edge());
  const uintptr_t record = image.record;
  const std::string &object = image.object;
  const std::string firstWord = "Ｂ\t" + Hex(object.substr(0, 4));

  // The name's address lies in the no-access page.
  const std::string recordInEdge = Le32(static_cast<uint32_t>(edge + 44)) + kTail;
  EXPECT_EQ("Ｂ\t" + Hex(recordInEdge.substr(0, 4)), DescribeBlock(recordInEdge.data()));
  // The name itself lies there.
  PlaceClassRecord(record, low->Edge());
  EXPECT_EQ(firstWord, DescribeBlock(object.data()));
  // The length byte is readable, the characters run into the edge.
  PlaceClassRecord(record, low->AtEdge(Named("TCut").substr(0, 3)));
  EXPECT_EQ(firstWord, DescribeBlock(object.data()));
  // A name of exactly the readable bytes is whole.
  PlaceClassRecord(record, low->AtEdge(Named("TWhole")));
  EXPECT_EQ("Ｃ\tTWhole", DescribeBlock(object.data()));
}

TEST(DescribeBlock, TheLowestAndHighestClassRecordAddresses) {
  const std::string name = Named("TBound");
  for (const uint32_t record : {0x100000u, 0xFFFFFEu}) {
    const std::string object = Le32(record) + kTail;
    // The word at record - 44 is made readable where the system allows; where
    // the address is reserved by someone else, it is unreadable.
    const uintptr_t word = record - 44;
    const uintptr_t start = word & ~uintptr_t(0xFFFF);
    EdgePages pages((word - start) / kPage + 1, start);
    if (pages.Ok()) {
      PlaceClassRecord(record, name.data());
      EXPECT_EQ("Ｃ\tTBound", DescribeBlock(object.data())) << std::hex << record;
      continue;
    }
    MEMORY_BASIC_INFORMATION region;
    ASSERT_NE(0u, VirtualQuery(reinterpret_cast<const void *>(word), &region, sizeof region));
    if (region.State == MEM_COMMIT)
      continue; // someone else's memory: what it holds is not ours to predict
    EXPECT_EQ("Ｂ\t" + Hex(object.substr(0, 4)), DescribeBlock(object.data()))
        << std::hex << record;
  }
}

TEST(DescribeBlock, BlocksEndingRightBeforeANoAccessPage) {
  EdgePages pages;
  ASSERT_TRUE(pages.Ok());
  const std::string binary = Le32(0x12345678) + kTail.substr(0, 12);
  const std::string hello = Le32(1) + Le32(5) + "Hello";
  const struct {
    const char *what;
    std::string block;
    std::string expected;
  } cases[] = {
      {"16 binary bytes", binary, "Ｂ\t" + Hex(binary)},
      {"15 binary bytes", binary.substr(0, 15), "Ｂ\t78563412"},
      {"4 bytes", binary.substr(0, 4), "Ｂ\t78563412"},
      {"3 bytes", binary.substr(0, 3), "Ｘ"},
      {"string with its zero byte last", hello + '\0', "Ｓ\tHello"},
      {"string running into the edge", hello, "Ｂ\t01000000"},
      {"string record without characters", hello.substr(0, 8), "Ｂ\t01000000"},
      {"implausible string of 10 bytes", Le32(2) + Le32(0) + "\0\0", "Ｂ\t02000000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.expected, DescribeBlock(pages.AtEdge(c.block))) << c.what;
  EXPECT_EQ("Ｘ", DescribeBlock(pages.Edge()));
}

TEST(DescribeBlock, ATextIsReadAcrossPagesUpToItsZeroByte) {
  EdgePages pages(3);
  ASSERT_TRUE(pages.Ok());
  const std::string text(3 * kPage - 8 - 1, 'T'); // the zero byte is the last readable one
  const void *block = pages.AtEdge(Le32(1) + Le32(100) + text + '\0');
  EXPECT_EQ("Ｓ\t" + text, DescribeBlock(block));

  pages.AtEdge(std::string(1, 'T')); // overwrite the zero byte
  EXPECT_EQ("Ｂ\t01000000", DescribeBlock(block));
}

TEST(DescribeBlock, UnreadableAddressesGiveX) {
  void *released = VirtualAlloc(nullptr, kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(nullptr, released);
  VirtualFree(released, 0, MEM_RELEASE);
  void *reserved = VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(nullptr, reserved);
  for (const void *address :
       {static_cast<const void *>(nullptr), static_cast<const void *>(released),
        static_cast<const void *>(reserved), reinterpret_cast<const void *>(uintptr_t(0xFFFFFFFE))})
    EXPECT_EQ("Ｘ", DescribeBlock(address)) << address;
  VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST(SafeRead, RefusesGuardPagesWithoutTouchingThem) {
  void *page = VirtualAlloc(nullptr, kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
  ASSERT_NE(nullptr, page);
  char byte = 0;
  EXPECT_FALSE(SafeRead(page, &byte, 1));
  EXPECT_EQ("Ｘ", DescribeBlock(page));
  MEMORY_BASIC_INFORMATION region;
  ASSERT_NE(0u, VirtualQuery(page, &region, sizeof region));
  EXPECT_NE(0u, region.Protect & PAGE_GUARD) << "the guard page was disarmed";
  VirtualFree(page, 0, MEM_RELEASE);
}

TEST(SafeRead, CountsThatRunPastTheAddressSpaceFail) {
  char buffer[32];
  EXPECT_FALSE(SafeRead(reinterpret_cast<const void *>(uintptr_t(0xFFFFFFF0)), buffer, 32));
  EXPECT_TRUE(SafeRead(nullptr, buffer, 0));
  std::string text;
  EXPECT_FALSE(SafeReadText(reinterpret_cast<const void *>(uintptr_t(0xFFFFFFF0)), text));
}

TEST(GuardedCopy, AFaultingCopyIsAFailedRead) {
  EdgePages pages;
  ASSERT_TRUE(pages.Ok());
  std::memcpy(pages.Begin(), "readable", 8);
  char buffer[8] = {};
  EXPECT_TRUE(GuardedCopy(buffer, pages.Begin(), 8));
  EXPECT_EQ(0, std::memcmp(buffer, "readable", 8));
  EXPECT_FALSE(GuardedCopy(buffer, pages.Edge(), 1));
  EXPECT_FALSE(GuardedCopy(buffer, pages.Edge() - 3, 8)); // starts readable, runs into the edge
}

TEST(GuardedCopy, SurvivesAHundredThousandFaultsAndCppExceptionsStillWork) {
  EdgePages pages;
  ASSERT_TRUE(pages.Ok());
  char buffer[4];
  int failed = 0;
  for (int i = 0; i < 100000; ++i)
    failed += GuardedCopy(buffer, pages.Edge(), sizeof buffer) ? 0 : 1;
  EXPECT_EQ(100000, failed);

  bool caught = false;
  try {
    throw std::runtime_error("after the faults");
  } catch (const std::runtime_error &e) {
    caught = std::strcmp(e.what(), "after the faults") == 0;
  }
  EXPECT_TRUE(caught);
  EXPECT_TRUE(GuardedCopy(buffer, pages.Begin(), sizeof buffer));
}

TEST(GuardedCopy, FaultsOutsideACopyPassOnUntouched) {
  EdgePages pages;
  ASSERT_TRUE(pages.Ok());
  const volatile unsigned char *edge = pages.Edge();
  const auto record =
      kestrin_test::CatchStructured(EXCEPTION_ACCESS_VIOLATION, [edge] { (void)*edge; });
  ASSERT_TRUE(record.has_value()) << "the access violation did not reach the next handler";
  EXPECT_EQ(AddressOf(pages.Edge()), record->ExceptionInformation[1]);
}
