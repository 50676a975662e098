// KestrinDemo: a small host of Kestrin.dll that leaks on purpose. It keeps
// its data on a heap of its own: objects of three classes (with class records
// laid out as the library reads them), counted strings and raw blocks. It
// writes an allocation log of that heap with the host kit (one line per busy
// block: address, tab, size), does some work that frees most of what it allocates
// but not all, writes the log again, and prints what AnalyzeMemory reports,
// as UTF-8, with a summary. It links the library by its import library and
// gets its errors as values (kestrin_call.h). With --window it then shows the same comparison in
// the library's own result window (AnalyzeMemoryAndShow) and waits until it is closed, and then the
// later log against itself: the all-clear box, until it is closed. Exit code 0 when the report is
// printed, 2 on an error or an interrupt.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/Handles.h"
#include "kestrin_call.h"
#include "kestrin_heaplog.h"
#include "tools/console/ConsoleHost.h"
#include "tools/console/ConsoleInterrupt.h"
#include "tools/console/ReportPrinter.h"
#include "tools/console/RunFolder.h"

using namespace kestrin_console;

namespace {

// --- the host's memory layouts ------------------------------------------------

// A class record as the library expects it: the word 44 bytes before the
// address an object points at holds the address of the class name (a length
// byte and the characters). The records live in this program's image, below
// 16 MiB, where the library looks for class records.
struct ClassName {
  unsigned char length;
  char text[15];
};
struct ClassRecord {
  const ClassName *name; // at -44 from `methods`
  void *otherFields[10]; // the rest of a real class record; not read
  void *methods[1];      // an object's first word points here
};
static_assert(offsetof(ClassRecord, methods) - offsetof(ClassRecord, name) == 44,
              "the class name's address lies 44 bytes before the record's address");

const ClassName kCustomerName = {9, "TCustomer"};
const ClassName kOrderName = {6, "TOrder"};
const ClassName kConnectionName = {11, "TConnection"};
const ClassRecord kCustomerClass = {&kCustomerName, {}, {nullptr}};
const ClassRecord kOrderClass = {&kOrderName, {}, {nullptr}};
const ClassRecord kConnectionClass = {&kConnectionName, {}, {nullptr}};

// The demo's own heap: every block the logs list comes from here, so the
// program's other allocations (file names, the report) never show up.
class DemoHeap {
public:
  DemoHeap() : heap_(HeapCreate(0, 0, 0)) {
    if (heap_.Empty()) {
      std::fprintf(stderr, "cannot create a heap (error %lu)\n", GetLastError());
      std::exit(2);
    }
  }

  void *Alloc(std::size_t size) {
    void *block = HeapAlloc(heap_.Get(), HEAP_ZERO_MEMORY, size);
    if (block == nullptr) {
      std::fprintf(stderr, "out of memory\n");
      std::exit(2);
    }
    return block;
  }
  void Free(const void *block) { HeapFree(heap_.Get(), 0, const_cast<void *>(block)); }

  // An object of Class with Fields more 32-bit fields after its class word.
  void *NewObject(const ClassRecord &classRecord, int fields) {
    auto *object = static_cast<const void **>(Alloc(4 * (1 + static_cast<std::size_t>(fields))));
    object[0] = classRecord.methods;
    return object;
  }
  // A counted string record: reference count 1, length, the characters, a zero.
  void *NewString(const std::string &text) {
    auto *record = static_cast<char *>(Alloc(8 + text.size() + 1));
    const std::int32_t refCount = 1;
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    std::memcpy(record, &refCount, 4);
    std::memcpy(record + 4, &length, 4);
    std::memcpy(record + 8, text.data(), text.size());
    return record;
  }
  // Raw bytes, beginning with a word no object or string record could have.
  void *NewBuffer(std::size_t size) {
    auto *bytes = static_cast<unsigned char *>(Alloc(size));
    const std::uint32_t marker = 0xDEADBEEF;
    std::memcpy(bytes, &marker, 4);
    for (std::size_t i = 4; i < size; ++i)
      bytes[i] = static_cast<unsigned char>(i);
    return bytes;
  }

  // Writes the allocation log of the heap with the host kit's writer.
  void WriteLog(const std::string &fileName) {
    const DWORD error = KestrinWriteHeapLog(heap_.Get(), fileName.c_str());
    if (error != ERROR_SUCCESS) {
      std::fprintf(stderr, "cannot write %s (error %lu)\n", fileName.c_str(), error);
      std::exit(2);
    }
  }

private:
  kestrin::THeapHandle heap_;
};

// What the command line asks for.
struct DemoOptions {
  bool showWindow = false; // --window
};

DemoOptions ParseOptions(int argc, char **argv) {
  DemoOptions options;
  options.showWindow = argc > 1 && std::strcmp(argv[1], "--window") == 0;
  return options;
}

// False on an error (-1) of a KestrinTry* call, with the library's text on
// stderr.
bool Succeeded(int result, const KestrinError &error) {
  if (result >= 0)
    return true;
  std::fflush(stdout);
  PrintLine(stderr, std::string(error.ClassName) + ": " + error.Message);
  return false;
}

std::string TempFile(const char *name) {
  char folder[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, folder);
  return std::string(folder) + name;
}

// The demo's two logs in the temporary folder (the run's own, RunFolder.h),
// deleted when the demo ends.
struct DemoLogs {
  const std::string baseline = TempFile("KestrinDemo_baseline.log");
  const std::string later = TempFile("KestrinDemo_later.log");
  DemoLogs() = default;
  ~DemoLogs() {
    DeleteFileA(baseline.c_str());
    DeleteFileA(later.c_str());
  }
  DemoLogs(const DemoLogs &) = delete;
  DemoLogs &operator=(const DemoLogs &) = delete;
};

// The program's work between the two logs: most of what it allocates is
// given back, not all. Writes both logs.
void RunWorkload(DemoHeap &heap, const DemoLogs &logs) {
  void *cache = heap.NewBuffer(64);
  heap.WriteLog(logs.baseline);

  std::vector<void *> orders;
  for (int i = 0; i < 5; ++i)
    orders.push_back(heap.NewObject(kOrderClass, 4));
  void *customer = heap.NewObject(kCustomerClass, 3);
  heap.NewObject(kConnectionClass, 2); // leaked, like the note and the scratch buffer
  heap.NewString("未关闭的连接");
  heap.NewBuffer(32);
  void *report = heap.NewString("report.txt");
  for (std::size_t i = 0; i < orders.size(); ++i)
    if (i != 1 && i != 3) // orders 1 and 3 are forgotten
      heap.Free(orders[i]);
  heap.Free(customer);
  heap.Free(report);
  heap.Free(cache); // given back since the reference moment

  heap.WriteLog(logs.later);
}

// Prints AnalyzeMemory's report of the logs with its summary. False on an
// error of the library.
bool PrintComparison(const DemoLogs &logs) {
  PrintLine(stdout, "Kestrin demo: the heap's log after the work, against the one before:");
  PrintLine(stdout, "  " + logs.later);
  PrintLine(stdout, "  " + logs.baseline);
  PrintLine(stdout, "");
  // The blocks are this program's own: the descriptions are real.
  ReportLines lines;
  KestrinError error;
  const int same =
      KestrinTryAnalyzeMemory(logs.later.c_str(), logs.baseline.c_str(), lines.Interface(), &error);
  if (!Succeeded(same, error))
    return false;
  std::fflush(stdout); // what the C run-time holds goes before the report
  {
    BlockWriter out(GetStdHandle(STD_OUTPUT_HANDLE));
    PrintReport(out, lines.Lines(), true);
    PrintSummary(out, Summarize(lines.Lines()), true);
  }
  std::printf("%s\n", same == 1 ? "No leaks." : "Leaks found, as planted.");
  return true;
}

// The same comparison in the library's window, then the later log against
// itself: the all-clear box. Each waits until it is closed.
bool ShowComparison(const DemoLogs &logs) {
  KestrinError error;
  std::printf("The result window shows the same report; close it to go on.\n");
  std::fflush(stdout);
  if (!Succeeded(KestrinTryAnalyzeMemoryAndShow(logs.later.c_str(), logs.baseline.c_str(), nullptr,
                                                &error),
                 error))
    return false;
  std::printf("The later log against itself: the all-clear box; close it to end the demo.\n");
  std::fflush(stdout);
  return Succeeded(
      KestrinTryAnalyzeMemoryAndShow(logs.later.c_str(), logs.later.c_str(), nullptr, &error),
      error);
}

int Run(const DemoOptions &options) {
  const TRunFolder folder;
  DemoHeap heap;
  // What the program holds before the reference moment and keeps.
  heap.NewObject(kCustomerClass, 3);
  heap.NewString("订单管理");

  const DemoLogs logs;
  RunWorkload(heap, logs);
  if (!PrintComparison(logs))
    return 2;
  if (options.showWindow && !ShowComparison(logs))
    return 2;
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  ExitOnInterrupt("KestrinDemo");
  return RunEnds(Run(ParseOptions(argc, argv)));
}
