// KestrinDemo: a small host of Kestrin.dll that leaks on purpose. Its data
// come from malloc: objects of three classes (with class records laid out as
// the library reads them), counted strings and raw blocks. It checks a piece
// of work with the host kit's leak check (kestrin_check.h) on the C
// run-time's heap, recording where each block is allocated: the work frees
// most of what it allocates but not all, and the demo prints what
// AnalyzeMemory reports, as UTF-8, with a summary, and the leaks by the
// function and line that allocated them. It links the library by its
// import library and gets its errors as values (kestrin_call.h). With
// --window it then shows the same comparison in the library's own result
// window (AnalyzeMemoryAndShow) and waits until it is closed, and then the
// later log against itself: the all-clear box, until it is closed. Its
// files lie in the run's own temporary folder (RunFolder.h). Exit code 0
// when the report is printed, 2 on an error or an interrupt.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrin_call.h"
#include "kestrin_check.h"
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

// The demo's blocks come from the C run-time's heap (malloc and free), as a
// C or C++ program's do; a leak check of that heap (kestrin_check.h) records
// where each was allocated. Each maker is a function of its own, so that its
// caller's line is named too.
[[noreturn]] void OutOfMemory() {
  std::fprintf(stderr, "out of memory\n");
  std::exit(2);
}

// An object of Class with Fields more 32-bit fields after its class word.
__attribute__((noinline)) void *NewObject(const ClassRecord &classRecord, int fields) {
  auto *object = static_cast<const void **>(std::calloc(1 + static_cast<std::size_t>(fields), 4));
  if (object == nullptr)
    OutOfMemory();
  object[0] = classRecord.methods;
  return object;
}
// A counted string record: reference count 1, length, the characters, a zero.
__attribute__((noinline)) void *NewString(const char *text) {
  const std::size_t size = std::strlen(text);
  auto *record = static_cast<char *>(std::calloc(1, 8 + size + 1));
  if (record == nullptr)
    OutOfMemory();
  const std::int32_t refCount = 1;
  const std::int32_t length = static_cast<std::int32_t>(size);
  std::memcpy(record, &refCount, 4);
  std::memcpy(record + 4, &length, 4);
  std::memcpy(record + 8, text, size);
  return record;
}
// Raw bytes, beginning with a word no object or string record could have.
__attribute__((noinline)) void *NewBuffer(std::size_t size) {
  auto *bytes = static_cast<unsigned char *>(std::calloc(1, size));
  if (bytes == nullptr)
    OutOfMemory();
  const std::uint32_t marker = 0xDEADBEEF;
  std::memcpy(bytes, &marker, 4);
  for (std::size_t i = 4; i < size; ++i)
    bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

// Where the program keeps a block until it drops it without freeing it
// (the next block overwrites it): a leak as a program makes one.
void *volatile dropped;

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

// The program's work between the two logs: most of what it allocates is
// given back, not all. Each forgotten block has a function of its own.
__attribute__((noinline)) void *PlaceOrder(int number) {
  void *order = NewObject(kOrderClass, 4);
  static_cast<std::int32_t *>(order)[1] = number;
  return order;
}

__attribute__((noinline)) void OpenConnection() {
  dropped = NewObject(kConnectionClass, 2); // leaked, with its note
  dropped = NewString("未关闭的连接");
}

__attribute__((noinline)) void ScratchBuffer() { dropped = NewBuffer(32); }

__attribute__((noinline)) void RunWorkload(void *cache) {
  void *orders[5];
  for (int i = 0; i < 5; ++i)
    orders[i] = PlaceOrder(i);
  void *customer = NewObject(kCustomerClass, 3);
  OpenConnection();
  ScratchBuffer(); // leaked
  void *report = NewString("report.txt");
  for (int i = 0; i < 5; ++i)
    if (i != 1 && i != 3) // orders 1 and 3 are forgotten
      std::free(orders[i]);
  std::free(customer);
  std::free(report);
  std::free(cache); // given back since the reference moment
}

// The logs kept for the window, under the names the run folder gives the
// demo's logs (RunFolder.h), deleted when the demo ends.
struct DemoLogs {
  std::string later, baseline;
  DemoLogs() = default;
  ~DemoLogs() {
    if (!later.empty())
      DeleteFileA(later.c_str());
    if (!baseline.empty())
      DeleteFileA(baseline.c_str());
  }
  DemoLogs(const DemoLogs &) = delete;
  DemoLogs &operator=(const DemoLogs &) = delete;
};

// The check of the work: its report and the leaks by allocation site,
// printed with a summary. With Keep the logs stay for the window, under the
// names of the run folder's demo logs (Logs).
bool CheckWorkload(KestrinLeakCheck &check, bool keep, DemoLogs &logs) {
  KestrinCheckOptions options = {};
  options.KeepLogs = keep ? 1 : 0;
  options.StackFrames = KESTRIN_CHECK_STACK_FRAMES;
  void *cache = NewBuffer(64);
  const DWORD begun = KestrinCheckBegin(&check, KestrinGetCrtHeap(), nullptr, &options);
  if (begun != ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot begin the check (error %lu)\n", begun);
    return false;
  }
  RunWorkload(cache);
  ReportLines lines;
  KestrinError error;
  const int same = KestrinCheckEnd(&check, lines.Interface(), nullptr, &error);
  PrintLine(stdout, "Kestrin demo: the check's later log of the C run-time's heap, against its baseline:");
  PrintLine(stdout, std::string("  ") + check.LaterLog);
  PrintLine(stdout, std::string("  ") + check.BaselineLog);
  PrintLine(stdout, "");
  if (keep) {
    std::string folder(check.BaselineLog);
    folder.erase(folder.find_last_of('\\') + 1);
    logs.later = folder + "KestrinDemo_later.log";
    logs.baseline = folder + "KestrinDemo_baseline.log";
    MoveFileExA(check.LaterLog, logs.later.c_str(), MOVEFILE_REPLACE_EXISTING);
    MoveFileExA(check.BaselineLog, logs.baseline.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  if (!Succeeded(same, error))
    return false;
  ReportLines sites;
  const KestrinSiteOptions siteOptions = {0, 3, 0};
  KestrinCheckSites(&check, &siteOptions, sites.Interface());
  KestrinCheckFree(&check);
  std::fflush(stdout); // what the C run-time holds goes before the report
  {
    BlockWriter out(GetStdHandle(STD_OUTPUT_HANDLE));
    PrintReport(out, lines.Lines(), true);
    PrintSummary(out, Summarize(lines.Lines()), true);
  }
  for (const std::string &line : sites.Lines())
    PrintLine(stdout, line);
  std::printf("%s\n", same == 1 ? "No leaks." : "Leaks found, as planted.");
  return true;
}

// The same comparison in the library's window, then the later log against
// itself: the all-clear box. Each waits until it is closed.
bool ShowComparison(const DemoLogs &logs) {
  KestrinError error;
  std::printf("The result window shows the same report; close it to go on.\n");
  std::fflush(stdout);
  if (!Succeeded(KestrinTryAnalyzeMemoryAndShow(logs.later.c_str(), logs.baseline.c_str(), nullptr, &error),
                 error))
    return false;
  std::printf("The later log against itself: the all-clear box; close it to end the demo.\n");
  std::fflush(stdout);
  return Succeeded(
      KestrinTryAnalyzeMemoryAndShow(logs.later.c_str(), logs.later.c_str(), nullptr, &error), error);
}

int Run(const DemoOptions &options) {
  const TRunFolder folder;
  // What the program holds before the reference moment and keeps.
  dropped = NewObject(kCustomerClass, 3);
  dropped = NewString("订单管理");
  std::printf("Kestrin demo: a leak check of the work, recording where each block is allocated.\n");

  KestrinLeakCheck check;
  DemoLogs logs;
  const bool checked = CheckWorkload(check, options.showWindow, logs);
  const bool shown = checked && (!options.showWindow || ShowComparison(logs));
  return checked && shown ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
  ExitOnInterrupt("KestrinDemo");
  return RunEnds(Run(ParseOptions(argc, argv)));
}
