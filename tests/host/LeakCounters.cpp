// Resource counts and the private instance of the library (LeakCounters.h).
#include "host/LeakCounters.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "support/host/KestrinHost.h"
#include "support/leakreport/LogFiles.h"

namespace kestrin_test {

// Takes snapshots of what the process holds (handles, GUI objects, windows, TLS slots, heap
// blocks, folder entries) and reports how two snapshots differ. TakeCounts fills a ResourceCounts
// through the counting functions, and CountChanges turns two of them into text that is empty when
// they agree. PrivateKestrin copies the library under its own name; Load compares the process's
// heaps before and after LoadLibrary to learn which ones appeared, and Unload checks that the
// module is gone. Heaps are matched by position, so both snapshots need the same heap list in the
// same order.
std::vector<HANDLE> ProcessHeaps() {
  std::vector<HANDLE> heaps(16);
  for (;;) {
    const DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    // A count above the capacity means the list did not fit: with 16 slots and 20 heaps, the next
    // try has room for 36. The slack allows for heaps created between the two calls.
    if (count <= heaps.size()) {
      heaps.resize(count);
      return heaps;
    }
    heaps.resize(count + 16);
  }
}

std::vector<HANDLE> NewHeaps(const std::vector<HANDLE> &before, const std::vector<HANDLE> &after) {
  std::vector<HANDLE> added;
  for (HANDLE heap : after)
    if (std::find(before.begin(), before.end(), heap) == before.end())
      added.push_back(heap);
  return added;
}

HeapBlocks CountHeapBlocks(HANDLE heap) {
  HeapBlocks blocks;
  // The lock keeps other threads from changing the heap during the walk. If it fails, the test is
  // marked failed and the result is zero blocks.
  if (!HeapLock(heap)) {
    ADD_FAILURE() << "cannot lock heap " << heap;
    return blocks;
  }
  // A zeroed entry makes HeapWalk start at the first block; each later call continues from what
  // the entry holds.
  PROCESS_HEAP_ENTRY entry = {};
  while (HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
      ++blocks.count;
      blocks.bytes += entry.cbData;
    }
  }
  HeapUnlock(heap);
  return blocks;
}

namespace {

// Calls Visit with every handle value the process has open.
template <class Visit> void ProbeHandles(Visit visit) {
  // Handle values are multiples of 4, so this is a run of 2,048 unused values. Each valid handle
  // moves the end of the search: after one at 256, probing goes on to 8,448.
  constexpr ULONG_PTR kFreeRun = 4 * 2048;
  ULONG_PTR lastValid = 0;
  for (ULONG_PTR value = 4; value <= lastValid + kFreeRun; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      visit(reinterpret_cast<HANDLE>(value));
      lastValid = value;
    }
  }
}

} // namespace

DWORD CountProcessHandles() {
  DWORD count = 0;
  // A failed call and an answer of 0 both lead to probing, as a running process has open handles.
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
    return count;
  ProbeHandles([&](HANDLE) { ++count; });
  return count;
}

std::map<std::string, int> HandlesByType() {
  // The type information of NtQueryObject (class 2) opens with the type's
  // name as a counted UTF-16 string.
  struct CountedName {
    USHORT length;
    USHORT capacity;
    const wchar_t *text;
  };
  using QueryObject = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  std::map<std::string, int> types;
  ProbeHandles([&](HANDLE handle) {
    alignas(8) unsigned char info[1024];
    ULONG size = 0;
    // Stays the key when the query is unavailable or fails, so the handle is still counted.
    std::string name = "?";
    if (query != nullptr && query(handle, 2, info, sizeof info, &size) >= 0) {
      const auto *counted = reinterpret_cast<const CountedName *>(info);
      name.clear();
      // The length is in bytes, two per UTF-16 unit: a length of 10 gives the five characters of
      // "Event". The cast to char keeps plain ASCII names intact.
      for (USHORT i = 0; i < counted->length / 2; ++i)
        name += static_cast<char>(counted->text[i]);
    }
    ++types[name];
  });
  return types;
}

namespace {

BOOL CALLBACK CountChild(HWND, LPARAM counter) {
  ++*reinterpret_cast<size_t *>(counter);
  return TRUE;
}

BOOL CALLBACK CountTopLevel(HWND wnd, LPARAM counter) {
  ++*reinterpret_cast<size_t *>(counter);
  // EnumChildWindows also descends into the children of children, so CountChild needs no recursion
  // of its own.
  EnumChildWindows(wnd, CountChild, counter);
  return TRUE;
}

} // namespace

size_t CountThreadWindows() {
  size_t count = 0;
  EnumThreadWindows(GetCurrentThreadId(), CountTopLevel, reinterpret_cast<LPARAM>(&count));
  // Message-only windows are not enumerated with the others.
  const DWORD thread = GetCurrentThreadId();
  // The search covers message-only windows of other threads too, hence the thread check. Passing
  // the last window found resumes the search behind it.
  for (HWND wnd = FindWindowExA(HWND_MESSAGE, nullptr, nullptr, nullptr); wnd != nullptr;
       wnd = FindWindowExA(HWND_MESSAGE, wnd, nullptr, nullptr))
    if (GetWindowThreadProcessId(wnd, nullptr) == thread)
      ++count;
  return count;
}

size_t CountUsedTlsSlots() {
  // The supply is 64 slots and 1,024 expansion slots; a fixed array, so that
  // counting allocates nothing.
  static DWORD taken[2048];
  size_t free = 0;
  while (free < sizeof taken / sizeof taken[0]) {
    // Slots are held until the supply runs out; freeing each at once could return the same slot
    // again and again.
    const DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES)
      break;
    taken[free++] = slot;
  }
  for (size_t i = 0; i < free; ++i)
    TlsFree(taken[i]);
  // TLS_MINIMUM_AVAILABLE is 64, so the supply is 1,088; if 1,000 slots could be taken, 88 were in
  // use.
  return TLS_MINIMUM_AVAILABLE + 1024 - free;
}

ResourceCounts TakeCounts(const std::vector<HANDLE> &heaps, const std::string &folder) {
  ResourceCounts counts;
  counts.handles = CountProcessHandles();
  counts.tlsSlots = CountUsedTlsSlots();
  counts.processHeaps = GetProcessHeaps(0, nullptr);
  counts.userObjects = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
  counts.gdiObjects = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  counts.windows = CountThreadWindows();
  CountHeapsInto(heaps, counts);
  // Comes after the heap counts because the names in a filled set occupy heap blocks themselves.
  counts.folderEntries = FilesIn(folder);
  return counts;
}

void CountHeapsInto(const std::vector<HANDLE> &heaps, ResourceCounts &counts) {
  // Surplus heaps fail the test but are not written past the array; the loop below skips them.
  EXPECT_LE(heaps.size(), ResourceCounts::kMaxHeaps);
  // Starting from zero lets the same ResourceCounts be filled again.
  counts.heapCount = 0;
  for (HANDLE heap : heaps)
    if (counts.heapCount < ResourceCounts::kMaxHeaps)
      counts.heaps[counts.heapCount++] = CountHeapBlocks(heap);
}

std::string CountChanges(const ResourceCounts &before, const ResourceCounts &after) {
  std::ostringstream out;
  auto compare = [&](const char *what, size_t was, size_t now) {
    if (was != now)
      out << what << ": " << was << " -> " << now << "\n";
  };
  compare("handles", before.handles, after.handles);
  compare("USER objects", before.userObjects, after.userObjects);
  compare("GDI objects", before.gdiObjects, after.gdiObjects);
  compare("windows", before.windows, after.windows);
  compare("TLS slots in use", before.tlsSlots, after.tlsSlots);
  compare("heaps of the process", before.processHeaps, after.processHeaps);
  // Only positions present in both counts are compared block by block; a differing number of heaps
  // shows up in its own line.
  const size_t heapCount = std::min(before.heapCount, after.heapCount);
  compare("heaps counted", before.heapCount, after.heapCount);
  for (size_t i = 0; i < heapCount; ++i) {
    const std::string name = "heap " + std::to_string(i);
    compare((name + " blocks").c_str(), before.heaps[i].count, after.heaps[i].count);
    compare((name + " bytes").c_str(), before.heaps[i].bytes, after.heaps[i].bytes);
  }
  // Entries are compared by name in both directions, so one file replaced by another is reported
  // even though the number of entries is equal.
  for (const std::string &name : after.folderEntries)
    if (before.folderEntries.count(name) == 0)
      out << "left in the folder: " << name << "\n";
  for (const std::string &name : before.folderEntries)
    if (after.folderEntries.count(name) == 0)
      out << "gone from the folder: " << name << "\n";
  return out.str();
}

PrivateKestrin::PrivateKestrin(const std::string &folder, const std::string &tag)
    : path_(folder + "\\Kestrin_" + tag + ".dll") {
  const std::string original = KestrinLibrary::Path();
  // FALSE lets the copy replace a file left under the same name.
  if (!CopyFileA(original.c_str(), path_.c_str(), FALSE))
    ADD_FAILURE() << "cannot copy " << original << " to " << path_ << " (error " << GetLastError()
                  << ")";
}

PrivateKestrin::~PrivateKestrin() {
  // The module has to go first, since Windows does not delete the file of a loaded DLL.
  if (module_ != nullptr)
    FreeLibrary(module_);
  DeleteFileA(path_.c_str());
}

void PrivateKestrin::Load() {
  ASSERT_EQ(module_, nullptr) << "already loaded";
  // Must be taken before LoadLibrary. The difference also includes any heap created meanwhile by
  // something else, such as a dependency loaded along with the copy.
  const std::vector<HANDLE> before = ProcessHeaps();
  module_ = LoadLibraryA(path_.c_str());
  ASSERT_NE(module_, nullptr) << "LoadLibrary " << path_ << " failed, error " << GetLastError();
  heaps_ = NewHeaps(before, ProcessHeaps());
  GetMemoryDesc = reinterpret_cast<decltype(&::GetMemoryDesc)>(
      reinterpret_cast<void *>(GetProcAddress(module_, "GetMemoryDesc")));
  AnalyzeMemory = reinterpret_cast<decltype(&::AnalyzeMemory)>(
      reinterpret_cast<void *>(GetProcAddress(module_, "AnalyzeMemory")));
  AnalyzeMemoryAndShow = reinterpret_cast<decltype(&::AnalyzeMemoryAndShow)>(
      reinterpret_cast<void *>(GetProcAddress(module_, "AnalyzeMemoryAndShow")));
  // A missing export ends Load with module_ still set, so the destructor still frees the module.
  ASSERT_NE(GetMemoryDesc, nullptr);
  ASSERT_NE(AnalyzeMemory, nullptr);
  ASSERT_NE(AnalyzeMemoryAndShow, nullptr);
}

void PrivateKestrin::Unload() {
  ASSERT_NE(module_, nullptr) << "not loaded";
  const std::string name = path_.substr(path_.find_last_of('\\') + 1);
  EXPECT_TRUE(FreeLibrary(module_));
  module_ = nullptr;
  // Cleared so that the pointers do not keep addresses in unmapped code. heaps_ keeps its values,
  // which now only serve for comparison with the heaps that remain.
  GetMemoryDesc = nullptr;
  AnalyzeMemory = nullptr;
  AnalyzeMemoryAndShow = nullptr;
  // GetModuleHandle adds no reference, so the check itself cannot keep the module loaded.
  EXPECT_EQ(GetModuleHandleA(name.c_str()), nullptr) << name << " is still loaded";
}

} // namespace kestrin_test
