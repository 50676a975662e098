// The host kit's heap-log writers (kestrin_heaplog.h), used as a host uses
// them: the exact line form, busy blocks only, the heaps of the process
// without the library's own, a heap changed by another thread while it is
// walked, a live heap with a page that cannot be read, and every failure as
// an error number with no file left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrin_heaplog.h"
#include "support/foundation/ScratchDir.h"
#include "support/kit/KitFiles.h"
#include "support/win32file/TestFiles.h"

using kestrin_test::ParseHeapLog;
using kestrin_test::PathExists;
using kestrin_test::ReadBytes;
using kestrin_test::ScratchDir;

namespace {

// A heap of the test's own, destroyed with the object.
class OwnHeap {
public:
  OwnHeap() : heap_(HeapCreate(0, 0, 0)) {}
  ~OwnHeap() {
    if (heap_ != nullptr)
      HeapDestroy(heap_);
  }
  OwnHeap(const OwnHeap &) = delete;
  OwnHeap &operator=(const OwnHeap &) = delete;
  HANDLE Get() const { return heap_; }
  void *Alloc(SIZE_T size) { return HeapAlloc(heap_, 0, size); }
  // The heap, which the caller destroys from now on.
  HANDLE Release() {
    const HANDLE heap = heap_;
    heap_ = nullptr;
    return heap;
  }

private:
  HANDLE heap_;
};

std::string Hex8(const void *address) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X",
                static_cast<unsigned>(reinterpret_cast<UINT_PTR>(address)));
  return text;
}

TEST(HeapLog, OneLinePerBusyBlockInTheLogForm) {
  ScratchDir dir("HeapLog");
  OwnHeap heap;
  std::map<std::string, SIZE_T> live;
  for (SIZE_T size : {SIZE_T{1}, SIZE_T{20}, SIZE_T{4096}, SIZE_T{200000}}) {
    void *block = heap.Alloc(size);
    ASSERT_NE(nullptr, block);
    live[Hex8(block)] = HeapSize(heap.Get(), 0, block);
  }
  void *freed = heap.Alloc(64);
  HeapFree(heap.Get(), 0, freed);
  const std::string log = dir.File("heap.log");
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KestrinWriteHeapLog(heap.Get(), log.c_str()));

  const std::string bytes = ReadBytes(log);
  std::map<std::string, SIZE_T> logged;
  for (const auto &line : ParseHeapLog(bytes)) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%s\t%8lu \r\n", line.address.c_str(),
                  static_cast<unsigned long>(line.size));
    EXPECT_EQ(expected, line.text);
    logged[line.address] = line.size;
  }
  // Every block the test holds, with its size; nothing the heap took back.
  for (const auto &block : live)
    EXPECT_EQ(block.second, logged[block.first]) << block.first;
  EXPECT_EQ(live.size(), logged.size()) << bytes;
}

TEST(HeapLog, FailuresComeBackAsErrorsAndLeaveNoFile) {
  ScratchDir dir("HeapLogFail");
  OwnHeap heap;
  const std::string folder = dir.File("folder");
  CreateDirectoryA(folder.c_str(), nullptr);
  const struct {
    const char *what;
    HANDLE heap;
    std::string file;
    DWORD error;
  } cases[] = {
      {"a folder that does not exist", heap.Get(), dir.File("missing\\heap.log"),
       ERROR_PATH_NOT_FOUND},
      {"a folder as the file", heap.Get(), folder, ERROR_ACCESS_DENIED},
      {"no heap", nullptr, dir.File("none.log"), ERROR_INVALID_HANDLE},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.error, KestrinWriteHeapLog(c.heap, c.file.c_str())) << c.what;
    if (c.file != folder) {
      EXPECT_FALSE(PathExists(c.file)) << c.what;
    }
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KestrinWriteHeapLog(heap.Get(), nullptr));
}

// A live heap with a page that cannot be read (a program under a debugger
// may have one), walked on a thread that then ends, as the attach agent's
// does: the log fails with ERROR_NOACCESS naming the heap, leaves no file,
// and the heap's lock is free again for the heap's other users.
class UnreadablePage {
public:
  UnreadablePage(void *block)
      : page_(reinterpret_cast<void *>(reinterpret_cast<UINT_PTR>(block) & ~UINT_PTR{0xFFF})) {
    VirtualProtect(page_, 4096, PAGE_NOACCESS, &previous_);
  }
  ~UnreadablePage() { VirtualProtect(page_, 4096, previous_, &previous_); }
  UnreadablePage(const UnreadablePage &) = delete;
  UnreadablePage &operator=(const UnreadablePage &) = delete;

private:
  void *page_;
  DWORD previous_ = PAGE_READWRITE;
};

// True when another thread can take Heap's lock; a lock left held by a
// thread that ended would keep it waiting for ever.
DWORD WINAPI TakeLock(void *heap) {
  HeapLock(heap);
  HeapUnlock(heap);
  return 0;
}

bool LockIsFree(HANDLE heap) {
  HANDLE taker = CreateThread(nullptr, 0, &TakeLock, heap, 0, nullptr);
  if (taker == nullptr)
    return false;
  // A hang guard, not a measure: a free lock is taken at once.
  const bool taken = WaitForSingleObject(taker, 30000) == WAIT_OBJECT_0;
  CloseHandle(taker);
  return taken;
}

TEST(HeapLog, ALiveHeapWithAPageItCannotReadFailsNamedAndIsLeftUnlocked) {
  ScratchDir dir("HeapLogUnreadable");
  const std::string log = dir.File("unreadable.log");
  const struct {
    const char *what;
    SIZE_T blockSize;
    bool processWide;
  } cases[] = {
      // A page of the heap's blocks: the walk stops before it reads there.
      {"a page of small blocks, explicit list", 100, false},
      {"a page of small blocks, process-wide", 100, true},
      // A large block's own allocation, which no region lists: the system's
      // walk faults on its header.
      {"a large block's header, explicit list", 4 * 1024 * 1024, false},
      {"a large block's header, process-wide", 4 * 1024 * 1024, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    OwnHeap heap;
    void *probe = nullptr;
    for (int i = 0; i < 400; ++i) {
      void *block = heap.Alloc(c.blockSize == 100 ? 100 : 64);
      ASSERT_NE(nullptr, block);
      if (i == 200 && c.blockSize == 100)
        probe = block;
    }
    if (probe == nullptr)
      probe = heap.Alloc(c.blockSize);
    ASSERT_NE(nullptr, probe);
    DWORD error = ERROR_SUCCESS;
    HANDLE failed = nullptr;
    {
      UnreadablePage unreadable(probe);
      std::thread writer([&] {
        KestrinHeapLogOptions options = {};
        options.FailedHeap = &failed;
        HANDLE one = heap.Get();
        error = c.processWide ? KestrinWriteProcessHeapsLogEx(log.c_str(), nullptr, &options)
                              : KestrinWriteHeapsLogEx(&one, 1, log.c_str(), &options);
      });
      writer.join();
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOACCESS), error);
    EXPECT_EQ(heap.Get(), failed);
    EXPECT_FALSE(PathExists(log));
    ASSERT_TRUE(LockIsFree(heap.Get())) << "the heap stays locked";
    EXPECT_NE(nullptr, heap.Alloc(32));
    // Readable again, the heap is logged.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KestrinWriteHeapLog(heap.Get(), log.c_str()));
    EXPECT_NE(std::string::npos, ReadBytes(log).find(Hex8(probe) + "\t"));
  }
}

// The full-disk case needs a small file system (tests/kit/CMakeLists.txt
// runs this with KESTRIN_TINY_TEMP set to one of 300 KiB).
TEST(FaultTinyTempHeapLog, AFullDiskIsAnErrorAndLeavesNoFile) {
  const char *tiny = std::getenv("KESTRIN_TINY_TEMP");
  if (tiny == nullptr)
    GTEST_SKIP() << "KESTRIN_TINY_TEMP is not set";
  OwnHeap heap;
  for (int i = 0; i < 20000; ++i) // 20,000 lines of 20 bytes: more than 300 KiB
    ASSERT_NE(nullptr, heap.Alloc(16));
  const std::string log = std::string(tiny) + "\\heap.log";
  const DWORD error = KestrinWriteHeapLog(heap.Get(), log.c_str());
  EXPECT_TRUE(error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) << error;
  EXPECT_FALSE(PathExists(log));
}

TEST(HeapLog, AHeapThatAnotherThreadChangesIsWalkedWhole) {
  ScratchDir dir("HeapLogBusy");
  OwnHeap heap;
  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::thread churn([&] {
    std::vector<void *> held;
    unsigned seed = 1;
    while (!stop) {
      seed = seed * 1103515245u + 12345u;
      if (held.size() < 500 && (seed >> 16) % 3 != 0) {
        if (void *block = heap.Alloc(8 + (seed >> 20) % 300))
          held.push_back(block);
      } else if (!held.empty()) {
        HeapFree(heap.Get(), 0, held.back());
        held.pop_back();
      }
      ++changes;
    }
    for (void *block : held)
      HeapFree(heap.Get(), 0, block);
  });
  const std::string log = dir.File("busy.log");
  for (int round = 0; round < 50; ++round) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KestrinWriteHeapLog(heap.Get(), log.c_str()));
    const std::string bytes = ReadBytes(log);
    std::set<std::string> addresses;
    for (const auto &line : ParseHeapLog(bytes))
      EXPECT_TRUE(addresses.insert(line.address).second) << "twice: " << line.address;
    EXPECT_EQ(bytes.size(), ParseHeapLog(bytes).size() * 20)
        << "a malformed line in round " << round;
  }
  stop = true;
  churn.join();
  EXPECT_GT(changes.load(), 0);
}

// Committed private memory of the process, in bytes.
SIZE_T CommittedPrivateBytes() {
  SIZE_T total = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const char *at = nullptr; VirtualQuery(at, &region, sizeof region) != 0;
       at = static_cast<const char *>(region.BaseAddress) + region.RegionSize)
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
      total += region.RegionSize;
  return total;
}

// Writing, failing and writing again leaves no handle and no page behind.
TEST(HeapLog, ManyLogsLeaveNoHandleAndNoMemoryBehind) {
  ScratchDir dir("HeapLogCycles");
  OwnHeap heap;
  for (int i = 0; i < 100; ++i)
    ASSERT_NE(nullptr, heap.Alloc(32));
  const std::string log = dir.File("cycle.log"), bad = dir.File("missing\\cycle.log");
  auto cycle = [&] {
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KestrinWriteHeapLog(heap.Get(), log.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND),
              KestrinWriteHeapLog(heap.Get(), bad.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KestrinWriteProcessHeapsLog(log.c_str(), nullptr));
  };
  cycle(); // whatever the first calls set up for good
  DWORD handlesBefore = 0, handlesAfter = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
  const SIZE_T memoryBefore = CommittedPrivateBytes();
  for (int i = 0; i < 300; ++i)
    cycle();
  GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
  EXPECT_EQ(handlesBefore, handlesAfter);
  // A cycle takes more than 1 MiB of pages for its walks: 300 of them kept
  // would be hundreds of MiB. What the process's heaps grow by stays small.
  EXPECT_LT(CommittedPrivateBytes(), memoryBefore + 16 * 1024 * 1024);
}

// The heaps a freshly loaded copy of the library creates are exactly the ones
// the kit takes for its own; the process heap and the host's are never.
TEST(HeapLog, TheLibrarysOwnHeapsAreLeftOutOfTheProcessLog) {
  ScratchDir dir("HeapLogProcess");
  char exe[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string library(exe);
  library.erase(library.find_last_of('\\') + 1);
  const std::string copy = dir.File("KestrinCopy.dll");
  ASSERT_TRUE(CopyFileA((library + "Kestrin.dll").c_str(), copy.c_str(), FALSE));

  auto heaps = [] {
    std::vector<HANDLE> all(GetProcessHeaps(0, nullptr) + 16);
    all.resize(GetProcessHeaps(static_cast<DWORD>(all.size()), all.data()));
    return std::set<HANDLE>(all.begin(), all.end());
  };
  const std::set<HANDLE> before = heaps();
  HMODULE module = LoadLibraryA(copy.c_str());
  ASSERT_NE(nullptr, module);
  const std::set<HANDLE> after = heaps();
  std::set<HANDLE> ofTheCopy;
  for (HANDLE heap : after)
    if (before.count(heap) == 0)
      ofTheCopy.insert(heap);
  EXPECT_FALSE(ofTheCopy.empty());
  for (HANDLE heap : after)
    EXPECT_EQ(ofTheCopy.count(heap) != 0, KestrinIsModuleHeap(module, heap) != 0) << heap;

  std::vector<HANDLE> host(after.size() + 16);
  host.resize(KestrinGetHostHeaps(module, host.data(), static_cast<DWORD>(host.size())));
  EXPECT_EQ(after.size() - ofTheCopy.size(), host.size());
  for (HANDLE heap : host)
    EXPECT_EQ(0u, ofTheCopy.count(heap)) << heap;
  EXPECT_NE(host.end(), std::find(host.begin(), host.end(), GetProcessHeap()));

  // A block of a heap of the host's own is in the process log.
  OwnHeap own;
  void *block = own.Alloc(77);
  const std::string log = dir.File("process.log");
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KestrinWriteProcessHeapsLog(log.c_str(), module));
  EXPECT_NE(std::string::npos, ReadBytes(log).find(Hex8(block) + "\t"));
  FreeLibrary(module);
}

// The sections of a module's imports, exports and resources hold tables,
// names and bitmaps, not variables, even where they are marked writable
// (Wine's DLLs mark their resources so; MinGW's import section is writable
// for its address table): a word of them is no heap of the module, though a
// heap may come to lie at that very value. Kestrin.dll's own import section
// once named a host's new heap as the library's, which the check then left out.
TEST(HeapLog, AModulesLoaderTablesHoldNoHeapOfIt) {
  const int directories[] = {IMAGE_DIRECTORY_ENTRY_EXPORT, IMAGE_DIRECTORY_ENTRY_IMPORT,
                             IMAGE_DIRECTORY_ENTRY_RESOURCE, IMAGE_DIRECTORY_ENTRY_IAT};
  int tried = 0;
  for (const char *name : {"Kestrin.dll", "comctl32.dll", "user32.dll", "shell32.dll", "kernel32.dll"}) {
    const HMODULE module = LoadLibraryA(name);
    if (module == nullptr)
      continue;
    const BYTE *base = reinterpret_cast<const BYTE *>(module);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const auto holdsTable = [nt, &directories](const IMAGE_SECTION_HEADER &section) {
      for (int index : directories) {
        const DWORD at = nt->OptionalHeader.DataDirectory[index].VirtualAddress;
        if (at != 0 && at >= section.VirtualAddress && at - section.VirtualAddress < section.Misc.VirtualSize)
          return true;
      }
      return false;
    };
    const IMAGE_SECTION_HEADER *sections = IMAGE_FIRST_SECTION(nt);
    const WORD count = nt->FileHeader.NumberOfSections;
    // The words of the writable sections that hold variables.
    std::set<ULONG_PTR> variables;
    for (WORD i = 0; i < count; ++i)
      if ((sections[i].Characteristics & IMAGE_SCN_MEM_WRITE) != 0 && !holdsTable(sections[i])) {
        const auto *words = reinterpret_cast<const ULONG_PTR *>(base + sections[i].VirtualAddress);
        variables.insert(words, words + sections[i].Misc.VirtualSize / sizeof(ULONG_PTR));
      }
    // Of each writable section with a table, its first words found nowhere else.
    for (WORD i = 0; i < count; ++i) {
      if ((sections[i].Characteristics & IMAGE_SCN_MEM_WRITE) == 0 || !holdsTable(sections[i]))
        continue;
      const auto *words = reinterpret_cast<const ULONG_PTR *>(base + sections[i].VirtualAddress);
      int taken = 0;
      for (DWORD w = 0; w < sections[i].Misc.VirtualSize / sizeof(ULONG_PTR) && taken < 16; ++w)
        if (words[w] != 0 && variables.count(words[w]) == 0) {
          EXPECT_EQ(0, KestrinIsModuleHeap(module, reinterpret_cast<HANDLE>(words[w])))
              << name << ": a word of its section " << std::string(reinterpret_cast<const char *>(sections[i].Name), 8).c_str()
              << ", " << std::hex << words[w];
          ++taken;
          ++tried;
        }
    }
    FreeLibrary(module);
  }
  EXPECT_NE(0, tried) << "Kestrin.dll's import section is writable";
}

// A heap destroyed after the process's log listed the heaps, before its own
// turn: the log goes on without it. The writer is held at a heap earlier in
// the list (another thread keeps that one locked) while the later heap goes.
TEST(HeapLog, AHeapDestroyedBeforeItsTurnIsLeftOutOfTheProcessLog) {
  ScratchDir dir("HeapLogGone");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Two new heaps that the kit counts as the host's (a heap at an address
    // that the library's data happens to hold as a word counts as its own,
    // and is kept aside): the one the process's list names first is held,
    // the other one goes.
    std::vector<std::unique_ptr<OwnHeap>> heaps;
    std::vector<OwnHeap *> chosen;
    while (chosen.size() < 2 && heaps.size() < 16) {
      heaps.push_back(std::make_unique<OwnHeap>());
      if (!KestrinIsModuleHeap(GetModuleHandleA("Kestrin.dll"), heaps.back()->Get()))
        chosen.push_back(heaps.back().get());
    }
    ASSERT_EQ(chosen.size(), 2u);
    std::vector<HANDLE> all(GetProcessHeaps(0, nullptr) + 16);
    all.resize(GetProcessHeaps(static_cast<DWORD>(all.size()), all.data()));
    const bool inOrder = std::find(all.begin(), all.end(), chosen[0]->Get()) <
                         std::find(all.begin(), all.end(), chosen[1]->Get());
    OwnHeap &held = *chosen[inOrder ? 0 : 1];
    HANDLE doomed = chosen[inOrder ? 1 : 0]->Release();
    void *kept = held.Alloc(123);
    void *lost = HeapAlloc(doomed, 0, 77);
    HANDLE locked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
      HeapLock(held.Get());
      SetEvent(locked);
      WaitForSingleObject(release, INFINITE);
      HeapUnlock(held.Get());
    });
    WaitForSingleObject(locked, INFINITE);
    const std::string log = dir.File("process.log");
    std::atomic<DWORD> error{ERROR_INVALID_FUNCTION};
    std::thread writer([&] { error = KestrinWriteProcessHeapsLog(log.c_str(), nullptr); });
    Sleep(300); // the writer has listed the heaps and waits for the held one
    HeapDestroy(doomed);
    SetEvent(release);
    writer.join();
    holder.join();
    CloseHandle(locked);
    CloseHandle(release);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error.load());
    const std::string bytes = ReadBytes(log);
    EXPECT_EQ(bytes.size(), ParseHeapLog(bytes).size() * 20);
    EXPECT_NE(std::string::npos, bytes.find(Hex8(kept) + "\t"));
    EXPECT_EQ(std::string::npos, bytes.find(Hex8(lost) + "\t"));
  }
}

// Another thread creates and destroys heaps all along, some of them during
// their own walk: every process-wide log succeeds, and none faults.
TEST(HeapLog, ProcessLogsWhileAnotherThreadCreatesAndDestroysHeaps) {
  ScratchDir dir("HeapLogChurn");
  const std::string log = dir.File("churn.log");
  std::atomic<bool> stop{false};
  std::atomic<long> destroyed{0}, logged{0};
  std::thread churn([&] {
    while (!stop) {
      // At most four heaps a log: both threads take the process heap's lock
      // all along, and a churn that never pauses can keep the writer from it
      // for a minute.
      if (destroyed >= 4 * (logged + 1)) {
        SwitchToThread();
        continue;
      }
      HANDLE heap = HeapCreate(0, 0, 0);
      if (heap == nullptr)
        continue;
      for (SIZE_T size = 16; size < 16 + 64; ++size)
        HeapAlloc(heap, 0, size);
      HeapDestroy(heap);
      ++destroyed;
    }
  });
  int failed = 0;
  for (int i = 0; i < 2000; ++i, ++logged)
    if (KestrinWriteProcessHeapsLog(log.c_str(), nullptr) != ERROR_SUCCESS)
      ++failed;
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(destroyed.load(), 2000);
}

} // namespace
