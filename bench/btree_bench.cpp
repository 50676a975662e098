// The index benchmark: inserts N distinct random 8-byte keys, finds each of
// them in another order and deletes each in a third order, either in a
// TStrBtIdxFile (a temporary index file, as the log comparison uses it) or in
// a std::map doing the same, and prints one line: the structure, N, the
// operations per second of each phase and the process's peak working set and
// peak pagefile use. One structure per process, so that each peak is its own;
// bench/btree_bench.sh runs both side by side.
// Usage: btree_bench.exe index|map N
#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "btree/BtIdxNodeHeap.h"
#include "framework/Exceptions.h"
#include "indexfile/BtIdxFile.h"
#include "win32file/VonkWinHeap.h"

using namespace kestrin;

namespace {

// Key of number I (0 <= I < 2^32): eight hexadecimal digits of a bijective
// scramble of I, so that keys are distinct and arrive in random order.
void MakeKey(uint32_t i, char *key) {
  static const char digits[] = "0123456789ABCDEF";
  const uint32_t scrambled = i * 2654435761u + 0x9E3779B9u;
  for (int d = 0; d < 8; ++d)
    key[d] = digits[(scrambled >> (28 - 4 * d)) & 15];
}

// The I-th number of a visiting order over 0 .. N - 1: I * A + B mod N is a
// bijection when A shares no factor with N (A is a prime other than 2 and 5,
// and N a power of ten or any number A does not divide).
uint32_t Visit(uint64_t i, uint64_t a, uint64_t b, uint32_t n) {
  return static_cast<uint32_t>((i * a + b) % n);
}

double Seconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return double(now.QuadPart) / double(frequency.QuadPart);
}

struct TTimes {
  double Insert = 0, Find = 0, Delete = 0;
  uint32_t Misses = 0; // keys not found: must stay 0
};

TTimes RunIndex(uint32_t n) {
  TTimes times;
  TTemporaryIndex index;
  index->CreateTemporary(8, true, n);
  std::string key(8, '\0');
  double start = Seconds();
  for (uint32_t i = 0; i < n; ++i) {
    MakeKey(i, &key[0]);
    index->Insert(key, static_cast<int32_t>(i));
  }
  times.Insert = Seconds() - start;
  start = Seconds();
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t j = Visit(i, 1000003, 12345, n);
    MakeKey(j, &key[0]);
    int32_t data = -1;
    if (!index->Find(key.data(), data) || data != static_cast<int32_t>(j))
      ++times.Misses;
  }
  times.Find = Seconds() - start;
  start = Seconds();
  for (uint32_t i = 0; i < n; ++i) {
    MakeKey(Visit(i, 999983, 777, n), &key[0]);
    int32_t data = -1;
    if (index->Find(key.data(), data))
      index->DeleteCurrent();
    else
      ++times.Misses;
  }
  times.Delete = Seconds() - start;
  if (index->KeyCount() != 0)
    ++times.Misses;
  return times;
}

TTimes RunMap(uint32_t n) {
  TTimes times;
  std::map<std::string, int32_t> map;
  std::string key(8, '\0');
  double start = Seconds();
  for (uint32_t i = 0; i < n; ++i) {
    MakeKey(i, &key[0]);
    map.emplace(key, static_cast<int32_t>(i));
  }
  times.Insert = Seconds() - start;
  start = Seconds();
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t j = Visit(i, 1000003, 12345, n);
    MakeKey(j, &key[0]);
    const auto found = map.find(key);
    if (found == map.end() || found->second != static_cast<int32_t>(j))
      ++times.Misses;
  }
  times.Find = Seconds() - start;
  start = Seconds();
  for (uint32_t i = 0; i < n; ++i) {
    MakeKey(Visit(i, 999983, 777, n), &key[0]);
    const auto found = map.find(key);
    if (found != map.end())
      map.erase(found);
    else
      ++times.Misses;
  }
  times.Delete = Seconds() - start;
  if (!map.empty())
    ++times.Misses;
  return times;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "index") != 0 && std::strcmp(argv[1], "map") != 0)) {
    std::fprintf(stderr, "usage: btree_bench index|map N\n");
    return 2;
  }
  const bool index = std::strcmp(argv[1], "index") == 0;
  const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (n == 0 || n % 1000003 == 0 || n % 999983 == 0) {
    std::fprintf(stderr, "btree_bench: N must be positive and not a multiple of the visit steps\n");
    return 2;
  }
  // The heaps the library makes when it loads.
  StartPrivateHeap();
  StartNodeHeap();
  TTimes times;
  try {
    times = index ? RunIndex(n) : RunMap(n);
  } catch (const Exception &error) {
    std::fprintf(stderr, "btree_bench: %s\n", error.Message().c_str());
    return 1;
  }
  StopNodeHeap();
  StopPrivateHeap();

  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  // structure N insert/s find/s delete/s peak-working-set-KiB peak-pagefile-KiB misses
  std::printf("%s %u %.0f %.0f %.0f %lu %lu %u\n", argv[1], n, n / times.Insert, n / times.Find,
              n / times.Delete, static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024),
              static_cast<unsigned long>(memory.PeakPagefileUsage / 1024), times.Misses);
  return times.Misses == 0 ? 0 : 1;
}
