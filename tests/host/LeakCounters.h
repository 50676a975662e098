// Resource counts for the leak and reload tests: the process's handles and
// windows, the blocks of given heaps and the entries of a folder, taken
// before and after a run of calls and compared; and PrivateKestrin, an
// instance of the library loaded from a copy of Kestrin.dll under a name of
// its own, so that its load and unload (and the two heaps they create and
// destroy) are the test's alone, whoever else holds Kestrin.dll loaded.
#pragma once

#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrin.h"

namespace kestrin_test {

// Every heap of the process, in the system's order.
std::vector<HANDLE> ProcessHeaps();
// The heaps in After that are not in Before.
std::vector<HANDLE> NewHeaps(const std::vector<HANDLE> &before, const std::vector<HANDLE> &after);

// The busy blocks of one heap (HeapWalk under the heap's lock).
struct HeapBlocks {
  size_t count = 0;
  size_t bytes = 0;
};
HeapBlocks CountHeapBlocks(HANDLE heap);

// The open handles of the process. GetProcessHandleCount where the system
// answers it; Wine answers 0, and then every handle value is probed with
// GetHandleInformation (handle tables there are dense from the value 4).
DWORD CountProcessHandles();
// The open handles of the process by their object type ("Event", "Thread",
// "File", ...), probed as above and named by NtQueryObject.
std::map<std::string, int> HandlesByType();
// The windows of the calling thread: top-level, child and message-only. The
// stand-in for GetGuiResources, which Wine answers with 0.
size_t CountThreadWindows();
// The TLS slots in use in the process: every free slot is taken with TlsAlloc
// and given back, the rest of the system's fixed supply is in use.
size_t CountUsedTlsSlots();

// Everything a call may leave behind.
struct ResourceCounts {
  DWORD handles = 0;
  DWORD userObjects = 0; // GetGuiResources
  DWORD gdiObjects = 0;  // GetGuiResources
  size_t windows = 0;
  size_t tlsSlots = 0;     // CountUsedTlsSlots
  size_t processHeaps = 0; // GetProcessHeaps
  // In the order of the heaps asked for. A fixed array: counts taken earlier
  // must hold no heap block while later ones walk the heaps.
  static constexpr size_t kMaxHeaps = 64;
  HeapBlocks heaps[kMaxHeaps];
  size_t heapCount = 0;
  std::set<std::string> folderEntries;
};
// Takes the counts, with the blocks of Heaps (at most kMaxHeaps) and the
// entries of Folder.
ResourceCounts TakeCounts(const std::vector<HANDLE> &heaps, const std::string &folder);
// Counts the blocks of Heaps (at most kMaxHeaps) into Counts, allocating
// nothing: for heaps that the test's own objects share, counted at points
// where the same objects are alive.
void CountHeapsInto(const std::vector<HANDLE> &heaps, ResourceCounts &counts);
// What differs between two counts, one item a line; empty when nothing does.
std::string CountChanges(const ResourceCounts &before, const ResourceCounts &after);

class PrivateKestrin {
public:
  // Copies Kestrin.dll into Folder under a name made from Tag; loads nothing yet.
  PrivateKestrin(const std::string &folder, const std::string &tag);
  // Unloads the copy if it is loaded and deletes it.
  ~PrivateKestrin();
  PrivateKestrin(const PrivateKestrin &) = delete;
  PrivateKestrin &operator=(const PrivateKestrin &) = delete;

  // LoadLibrary of the copy; notes the heaps that appeared. Fails the test
  // when the copy does not load or lacks an export.
  void Load();
  // FreeLibrary; the module must be gone from the process afterwards.
  void Unload();

  bool Loaded() const { return module_ != nullptr; }
  const std::string &Path() const { return path_; }
  // The heaps that the latest Load created.
  const std::vector<HANDLE> &Heaps() const { return heaps_; }

  decltype(&::GetMemoryDesc) GetMemoryDesc = nullptr;
  decltype(&::AnalyzeMemory) AnalyzeMemory = nullptr;
  decltype(&::AnalyzeMemoryAndShow) AnalyzeMemoryAndShow = nullptr;

private:
  std::string path_;
  HMODULE module_ = nullptr;
  std::vector<HANDLE> heaps_;
};

} // namespace kestrin_test
