// GetMemoryDesc through the real Kestrin.dll, loaded as a host loads it: the
// buffer contract (sizes 0, exact, short, negative, a null buffer), unreadable
// addresses, and loading and unloading the library in a running host.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "support/framework/StructuredGuard.h"
#include "support/host/KestrinHost.h"

using kestrin_test::KestrinLibrary;

namespace {

// A counted string record of the host: reference count 1, length 4, "日志".
const unsigned char kRecord[] = {1, 0, 0, 0, 4, 0, 0, 0, 0xC8, 0xD5, 0xD6, 0xBE, 0};
const std::string kDesc = "Ｓ\t日志"; // 7 bytes

class GetMemoryDescTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dll_.Ok()) << "cannot load " << KestrinLibrary::Path(); }
  KestrinLibrary dll_;
};

} // namespace

TEST_F(GetMemoryDescTest, CopiesAtMostBufferSizeBytesAndAZeroAndReturnsTheFullLength) {
  ASSERT_EQ(kDesc, std::string("Ｓ\t\xC8\xD5\xD6\xBE"));
  const struct {
    int size;
    size_t copied;
  } cases[] = {
      {0, 0}, {1, 1}, {4, 4}, // 4 cuts "日" after its lead byte
      {6, 6}, {7, 7}, {8, 7}, {100, 7}, {-1, 0}, {INT_MIN, 0},
  };
  for (const auto &c : cases) {
    char buffer[64];
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(7, dll_.GetMemoryDesc(kRecord, buffer, c.size)) << "size " << c.size;
    EXPECT_EQ(kDesc.substr(0, c.copied), std::string(buffer, c.copied)) << "size " << c.size;
    EXPECT_EQ('\0', buffer[c.copied]) << "size " << c.size;
    for (size_t i = c.copied + 1; i < sizeof buffer; ++i)
      ASSERT_EQ(0x5A, buffer[i]) << "size " << c.size << ": byte " << i << " was written";
  }
}

TEST_F(GetMemoryDescTest, ANullBufferGetsNothingAndTheLengthComesBack) {
  for (const int size : {0, 7, 1000, -5})
    EXPECT_EQ(7, dll_.GetMemoryDesc(kRecord, nullptr, size)) << "size " << size;
}

TEST_F(GetMemoryDescTest, UnreadableMemoryIsDescribedAsX) {
  void *released = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(nullptr, released);
  VirtualFree(released, 0, MEM_RELEASE);
  void *noAccess = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  ASSERT_NE(nullptr, noAccess);
  for (const void *address :
       {static_cast<const void *>(nullptr), static_cast<const void *>(released),
        static_cast<const void *>(noAccess)}) {
    char buffer[8];
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(2, dll_.GetMemoryDesc(address, buffer, 2)) << address;
    EXPECT_STREQ("Ｘ", buffer) << address;
    EXPECT_EQ(2, dll_.GetMemoryDesc(address, buffer, 1)) << address;
    EXPECT_STREQ("\xA3", buffer) << address;
  }
  VirtualFree(noAccess, 0, MEM_RELEASE);
}

// The library's fault guard must leave the host's own faults to the host,
// while the library is loaded and once it is unloaded.
TEST(KestrinLoad, LoadsUnloadsAndLeavesTheHostsFaultsAlone) {
  void *noAccess = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  ASSERT_NE(nullptr, noAccess);
  const volatile char *fault = static_cast<const volatile char *>(noAccess);
  const auto hostFaultReachesHost = [fault] {
    return kestrin_test::CatchStructured(EXCEPTION_ACCESS_VIOLATION, [fault] { (void)*fault; })
        .has_value();
  };

  for (int round = 0; round < 2; ++round) {
    {
      KestrinLibrary first;
      ASSERT_TRUE(first.Ok());
      {
        KestrinLibrary second; // a second reference to the same module
        ASSERT_TRUE(second.Ok());
        EXPECT_EQ(first.Module(), second.Module());
      }
      char buffer[4];
      EXPECT_EQ(2, first.GetMemoryDesc(noAccess, buffer, 3));
      EXPECT_TRUE(hostFaultReachesHost()) << "round " << round << ", loaded";
    }
    EXPECT_EQ(nullptr, GetModuleHandleA("Kestrin.dll")) << "round " << round;
    // A handler left behind would point into the unloaded image.
    EXPECT_TRUE(hostFaultReachesHost()) << "round " << round << ", unloaded";
  }
  VirtualFree(noAccess, 0, MEM_RELEASE);
}

namespace {

// Flips a page between no-access and read-write until told to stop, so that
// describes of it fault now and then between the page check and the copy.
struct PageFlipper {
  void *page;
  volatile LONG stop;
  volatile LONG flips;
};

DWORD WINAPI FlipPage(void *parameter) {
  auto &flipper = *static_cast<PageFlipper *>(parameter);
  DWORD old = 0;
  while (flipper.stop == 0) {
    VirtualProtect(flipper.page, 4096, PAGE_NOACCESS, &old);
    VirtualProtect(flipper.page, 4096, PAGE_READWRITE, &old);
    InterlockedIncrement(&flipper.flips);
  }
  return 0;
}

// The host's own handling of its own exception: a vectored handler that
// continues it, as a host's crash reporter or debugger hook might.
constexpr DWORD kHostCode = 0xE0484F53;
volatile LONG hostContinued = 0;
volatile LONG readFaultsSeen = 0;

LONG CALLBACK ContinueHostCode(EXCEPTION_POINTERS *pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
    InterlockedIncrement(&readFaultsSeen);
  if (pointers->ExceptionRecord->ExceptionCode != kHostCode)
    return EXCEPTION_CONTINUE_SEARCH;
  InterlockedIncrement(&hostContinued);
  return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

// Describes that fault inside the library's copy (the page goes away between
// its check and the copy), then the unload: the host's next exception, which
// its own handlers continue, must meet nothing of the unloaded library.
TEST(KestrinLoad, DescribesThatFaultThenTheUnloadLeaveTheHostsExceptionsToTheHost) {
  PageFlipper flipper = {VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), 0,
                         0};
  ASSERT_NE(nullptr, flipper.page);
  std::memcpy(flipper.page, kRecord, sizeof kRecord);
  PVOID hostHandler = AddVectoredExceptionHandler(0, ContinueHostCode);
  ASSERT_NE(nullptr, hostHandler);
  {
    KestrinLibrary dll;
    ASSERT_TRUE(dll.Ok());
    HANDLE thread = CreateThread(nullptr, 0, FlipPage, &flipper, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    // One fault inside the copy is what a guard that leaves by a jump never
    // recovers from; a couple of thousand of them, however the race falls.
    int described = 0;
    for (int i = 0; i < 200000 && readFaultsSeen < 2000; ++i) {
      char buffer[32];
      const int length = dll.GetMemoryDesc(flipper.page, buffer, sizeof buffer - 1);
      described += length == static_cast<int>(kDesc.size()) ? 1 : 0;
      // What the race leaves readable decides the kind; a description there is.
      ASSERT_GT(length, 0);
    }
    InterlockedExchange(&flipper.stop, 1);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_GT(described, 0);
    EXPECT_GT(flipper.flips, 0);
    EXPECT_GT(readFaultsSeen, 0) << "no copy met the page gone";
  }
  ASSERT_EQ(nullptr, GetModuleHandleA("Kestrin.dll"));
  RaiseException(kHostCode, 0, 0, nullptr);
  EXPECT_EQ(1, hostContinued);
  // And the host's own frame handler still gets its faults.
  const volatile char *page = static_cast<const volatile char *>(flipper.page);
  DWORD old = 0;
  VirtualProtect(flipper.page, 4096, PAGE_NOACCESS, &old);
  EXPECT_TRUE(kestrin_test::CatchStructured(EXCEPTION_ACCESS_VIOLATION, [page] {
                (void)*page;
              }).has_value());
  RemoveVectoredExceptionHandler(hostHandler);
  VirtualFree(flipper.page, 0, MEM_RELEASE);
  RecordProperty("faults_in_copies_seen_first_chance", static_cast<int>(readFaultsSeen));
}
