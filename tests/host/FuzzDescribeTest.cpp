// The describer through GetMemoryDesc on randomized memory: two regions of
// pages with random words, planted objects, string records and boundary
// words, blocks that cross into pages of random protection (no access, guard,
// decommitted, read-only, executable). Each description is compared with a
// model that reads the same memory through the test's own record of what is
// readable; the copy into the host's buffer is checked at random sizes. Seeds
// are fixed; a failure names the seed and the block, which replay it.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/LeakCounters.h"
#include "support/foundation/ScratchDir.h"

namespace kestrin_test {
namespace {

constexpr uintptr_t kPage = 4096;
constexpr size_t kRegionPages = 12;

enum class Access { ReadWrite, ReadOnly, ExecuteRead, NoAccess, Guard, Decommitted };

bool IsReadableAccess(Access access) {
  return access == Access::ReadWrite || access == Access::ReadOnly || access == Access::ExecuteRead;
}

// A run of pages whose protections the test sets and records. One more page
// stays reserved behind it, so that every read that runs off the end lands
// on a page the record knows to be unreadable.
class Region {
public:
  explicit Region(uintptr_t wanted = 0) {
    base_ = reinterpret_cast<uintptr_t>(VirtualAlloc(
        reinterpret_cast<void *>(wanted), (kRegionPages + 1) * kPage, MEM_RESERVE, PAGE_NOACCESS));
    if (base_ != 0 && VirtualAlloc(reinterpret_cast<void *>(base_), kRegionPages * kPage,
                                   MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      VirtualFree(reinterpret_cast<void *>(base_), 0, MEM_RELEASE);
      base_ = 0;
    }
    access_.assign(kRegionPages + 1, Access::ReadWrite);
    access_.back() = Access::Decommitted;
  }
  ~Region() {
    if (base_ != 0)
      VirtualFree(reinterpret_cast<void *>(base_), 0, MEM_RELEASE);
  }
  Region(const Region &) = delete;
  Region &operator=(const Region &) = delete;

  bool Valid() const { return base_ != 0; }
  uintptr_t Base() const { return base_; }
  uintptr_t End() const { return base_ + (kRegionPages + 1) * kPage; }
  bool Contains(uintptr_t address) const { return address >= base_ && address < End(); }
  unsigned char *Bytes() const { return reinterpret_cast<unsigned char *>(base_); }
  Access PageAccess(uintptr_t address) const { return access_[(address - base_) / kPage]; }

  // Gives page Index its access; the memory must have been written before.
  void Protect(size_t index, Access access) {
    void *page = reinterpret_cast<void *>(base_ + index * kPage);
    DWORD old = 0;
    BOOL done = TRUE;
    switch (access) {
    case Access::ReadWrite:
      break;
    case Access::ReadOnly:
      done = VirtualProtect(page, kPage, PAGE_READONLY, &old);
      break;
    case Access::ExecuteRead:
      done = VirtualProtect(page, kPage, PAGE_EXECUTE_READ, &old);
      break;
    case Access::NoAccess:
      done = VirtualProtect(page, kPage, PAGE_NOACCESS, &old);
      break;
    case Access::Guard:
      done = VirtualProtect(page, kPage, PAGE_READWRITE | PAGE_GUARD, &old);
      break;
    case Access::Decommitted:
      done = VirtualFree(page, kPage, MEM_DECOMMIT);
      break;
    }
    ASSERT_TRUE(done) << "cannot protect page " << index << ", error " << GetLastError();
    access_[index] = access;
  }

  // Every guard page is still armed: nothing touched it.
  void ExpectGuardsArmed() const {
    for (size_t i = 0; i < kRegionPages; ++i) {
      if (access_[i] != Access::Guard)
        continue;
      MEMORY_BASIC_INFORMATION info;
      ASSERT_NE(VirtualQuery(reinterpret_cast<void *>(base_ + i * kPage), &info, sizeof info), 0u);
      EXPECT_TRUE(info.Protect & PAGE_GUARD) << "guard page " << i << " was touched";
    }
  }

private:
  uintptr_t base_ = 0;
  std::vector<Access> access_;
};

// The test's view of the memory: its own regions by their record, anything
// else by the system's answer for committed, readable, unguarded pages.
class MemoryModel {
public:
  MemoryModel(const Region &a, const Region &b) : a_(a), b_(b) {}

  bool Read(uintptr_t address, void *target, size_t count) const {
    for (size_t i = 0; i < count; ++i)
      if (!ByteReadable(address + i))
        return false;
    if (count != 0)
      std::memcpy(target, reinterpret_cast<const void *>(address), count);
    return true;
  }

private:
  bool ByteReadable(uintptr_t address) const {
    if (address < 0x10000)
      return false;
    if (a_.Contains(address))
      return IsReadableAccess(a_.PageAccess(address));
    if (b_.Contains(address))
      return IsReadableAccess(b_.PageAccess(address));
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void *>(address), &info, sizeof info) == 0)
      return false;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return info.State == MEM_COMMIT && (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0 &&
           (info.Protect & readable) != 0;
  }

  const Region &a_;
  const Region &b_;
};

std::string Hex(const unsigned char *bytes, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// A class name: identifier bytes (ASCII letters, digits, underscores, bytes
// of 0x80 and above), at least one, the first no digit.
bool IsIdentifierByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}
bool IsClassName(const std::string &name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
    return false;
  for (char c : name)
    if (!IsIdentifierByte(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// What the describer must say of the block at Address, read through Model.
std::string ExpectedDescription(const MemoryModel &model, uintptr_t address) {
  unsigned char first4[4];
  if (!model.Read(address, first4, 4))
    return "Ｘ";
  const std::string faulted = "Ｂ\t" + Hex(first4, 4);
  int32_t w0;
  std::memcpy(&w0, first4, 4);
  unsigned char first16[16];
  if (w0 >= 0x100000 && w0 <= 0xFFFFFE) {
    uint32_t nameAddress = 0;
    unsigned char nameLength = 0;
    std::string name;
    if (!model.Read(static_cast<uintptr_t>(w0) - 44, &nameAddress, 4) ||
        !model.Read(nameAddress, &nameLength, 1))
      return faulted;
    name.resize(nameLength);
    if (!model.Read(nameAddress + 1, &name[0], nameLength))
      return faulted;
    if (IsClassName(name))
      return "Ｃ\t" + name;
    // No class name: on to the next tests, which take the word for binary.
  }
  if (w0 < 0 || w0 > 9999)
    return model.Read(address, first16, 16) ? "Ｂ\t" + Hex(first16, 16) : faulted;
  int32_t w1;
  unsigned char c;
  if (!model.Read(address + 4, &w1, 4) || !model.Read(address + 8, &c, 1))
    return faulted;
  if (w1 >= 1 && w1 <= 8191 && c >= 0x20) {
    std::string text;
    for (uintptr_t at = address + 8;; ++at) {
      unsigned char ch;
      if (!model.Read(at, &ch, 1))
        return faulted;
      if (ch == 0)
        return "Ｓ\t" + text;
      text += static_cast<char>(ch);
    }
  }
  return model.Read(address, first16, 16) ? "ｓ\t" + Hex(first16, 16) : faulted;
}

// A region in the low range 0x100000..0xFFFFFE, where the describer takes a
// first word for a class record's address.
std::unique_ptr<Region> LowRegion() {
  constexpr uintptr_t kGranularity = 0x10000;
  const uintptr_t size = (kRegionPages + 1) * kPage;
  MEMORY_BASIC_INFORMATION info;
  for (uintptr_t at = 0x100000; at + size < 0xFFFFFF;
       at = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize) {
    if (VirtualQuery(reinterpret_cast<void *>(at), &info, sizeof info) == 0)
      break;
    const uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    const uintptr_t wanted = (at + kGranularity - 1) & ~(kGranularity - 1);
    if (info.State != MEM_FREE || wanted + size > end || wanted + size >= 0xFFFFFF)
      continue;
    auto region = std::make_unique<Region>(wanted);
    if (region->Valid())
      return region;
  }
  return nullptr;
}

class World {
public:
  World(unsigned seed, Region &high, Region &low) : random_(seed), high_(high), low_(low) {}

  // Random bytes everywhere, then planted blocks, then random protections.
  void Build() {
    for (Region *region : {&high_, &low_})
      for (size_t i = 0; i < kRegionPages * kPage; ++i)
        region->Bytes()[i] = static_cast<unsigned char>(random_());
    for (int i = 0; i < 160; ++i)
      blocks_.push_back(Plant());
    for (int i = 0; i < 60; ++i)
      blocks_.push_back(AnyAddress(random_() % 2 ? high_ : low_));
    for (Region *region : {&high_, &low_})
      for (size_t i = 0; i < kRegionPages; ++i)
        ASSERT_NO_FATAL_FAILURE(region->Protect(i, RandomAccess()));
  }

  const std::vector<uintptr_t> &Blocks() const { return blocks_; }
  std::mt19937 &Random() { return random_; }

private:
  uint32_t Pick(std::initializer_list<uint32_t> values) {
    return *(values.begin() + random_() % values.size());
  }

  Access RandomAccess() {
    const unsigned roll = random_() % 20;
    if (roll < 9)
      return Access::ReadWrite;
    if (roll < 12)
      return Access::ReadOnly;
    if (roll < 14)
      return Access::ExecuteRead;
    if (roll < 16)
      return Access::NoAccess;
    if (roll < 18)
      return Access::Guard;
    return Access::Decommitted;
  }

  // An address in Region, often a few bytes before a page's end.
  uintptr_t AnyAddress(const Region &region) {
    const uintptr_t page = region.Base() + (random_() % kRegionPages) * kPage;
    if (random_() % 2)
      return page + kPage - 1 - random_() % 24;
    return page + random_() % kPage;
  }

  void Put32(uintptr_t address, uint32_t value) {
    for (int i = 0; i < 4; ++i)
      Put8(address + i, static_cast<unsigned char>(value >> (8 * i)));
  }
  void Put8(uintptr_t address, unsigned char value) {
    for (Region *region : {&high_, &low_})
      if (address >= region->Base() && address < region->Base() + kRegionPages * kPage)
        region->Bytes()[address - region->Base()] = value;
  }

  uintptr_t Plant() {
    Region &home = random_() % 3 ? high_ : low_;
    const uintptr_t block = AnyAddress(home);
    switch (random_() % 3) {
    case 0: { // an object: class record in the low region, name anywhere
      const uintptr_t record = low_.Base() + 44 + random_() % (kRegionPages * kPage - 44);
      const uintptr_t name = AnyAddress(random_() % 2 ? high_ : low_);
      Put32(block, static_cast<uint32_t>(record));
      Put32(record - 44, static_cast<uint32_t>(name));
      const unsigned length = Pick({0, 1, 7, 200, 255, random_() % 256});
      Put8(name, static_cast<unsigned char>(length));
      // Often a name of identifier bytes, a few of them broken by one other
      // byte; else the random bytes already there.
      if (random_() % 3 != 0) {
        static const char letters[] = "_ABCXYZabcxyz0129\x80\xA1\xFE\xFF";
        for (unsigned i = 0; i < length; ++i)
          Put8(name + 1 + i, static_cast<unsigned char>(letters[random_() % (sizeof letters - 1)]));
        if (length != 0 && random_() % 3 == 0)
          Put8(name + 1 + random_() % length,
               static_cast<unsigned char>(Pick({0, '\n', '\r', 0x01, 0x1F, ' ', '.', '0'})));
      }
      break;
    }
    case 1: { // a string record, plausible or nearly so
      Put32(block, Pick({0, 1, 9999, random_() % 10000}));
      Put32(block + 4, Pick({0, 1, 8191, 8192, 0xFFFFFFFF, random_() % 9000}));
      Put8(block + 8, static_cast<unsigned char>(Pick({0x09, 0x1F, 0x20, 'A', 0xA1, 0xFE, 0})));
      const uint32_t textLength = Pick({0, 1, 15, 300, 5000, random_() % 9000});
      for (uint32_t i = 1; i < textLength; ++i)
        Put8(block + 8 + i, static_cast<unsigned char>(1 + random_() % 255));
      if (random_() % 4)
        Put8(block + 8 + textLength, 0);
      break;
    }
    default: // a first word at a boundary of the tests
      Put32(block,
            Pick({0xFFFFF, 0x100000, 0xFFFFFE, 0xFFFFFF, 10000, 9999, 0x80000000, 0xFFFFFFFF, 0}));
      break;
    }
    return block;
  }

  std::mt19937 random_;
  Region &high_;
  Region &low_;
  std::vector<uintptr_t> blocks_;
};

TEST(FuzzDescribe, GetMemoryDescAgreesWithTheModelOnRandomMemory) {
  ScratchDir folder("KestrinFuzzDescribe");
  PrivateKestrin kestrin(folder.Path(), "fuzzdescribe");
  ASSERT_NO_FATAL_FAILURE(kestrin.Load());

  // How often each kind came out: the generator must reach every one.
  std::map<std::string, int> kinds;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Region high;
    ASSERT_TRUE(high.Valid());
    const std::unique_ptr<Region> low = LowRegion();
    ASSERT_TRUE(low) << "no free pages below 16 MiB for class records";
    World world(seed, high, *low);
    ASSERT_NO_FATAL_FAILURE(world.Build());
    const MemoryModel model(high, *low);
    for (size_t i = 0; i < world.Blocks().size(); ++i) {
      const uintptr_t block = world.Blocks()[i];
      const std::string expected = ExpectedDescription(model, block);
      const int length = static_cast<int>(expected.size());
      ++kinds[expected == "Ｘ" ? expected : expected.substr(0, 2) + std::to_string(length > 11)];
      // A random buffer size around the description's length; canaries behind.
      const int size = static_cast<int>(world.Random()() % (length + 6)) - 2;
      const int room = std::max(size, 0);
      std::vector<char> buffer(room + 1 + 8, '\x5A');
      const int answer =
          kestrin.GetMemoryDesc(reinterpret_cast<const void *>(block), buffer.data(), size);
      // A random word may lead the describer out of the test's regions into the process's
      // own heaps, which change under it (the buffer above was just allocated): a block
      // whose model answer moved during the call proves nothing either way.
      if (ExpectedDescription(model, block) != expected)
        continue;
      ASSERT_EQ(answer, length) << "block " << i << " at " << std::hex << block;
      const int copied = std::min(room, length);
      ASSERT_EQ(std::string(buffer.data(), copied), expected.substr(0, copied))
          << "block " << i << " at " << std::hex << block << ", buffer size " << std::dec << size;
      ASSERT_EQ(buffer[copied], '\0');
      for (size_t j = copied + 1; j < buffer.size(); ++j)
        ASSERT_EQ(buffer[j], '\x5A') << "written past the zero byte, block " << i;
    }
    high.ExpectGuardsArmed();
    low->ExpectGuardsArmed();
  }
  for (const char *kind : {"Ｃ1", "Ｓ1", "ｓ1", "Ｂ1", "Ｂ0", "Ｘ"})
    EXPECT_GT(kinds[kind], 0) << "no block came out as " << kind;
}

} // namespace
} // namespace kestrin_test
