// CheckStacksNew.cpp - a C++ program with the kit's check compiled in as
// C++ (KitAsCpp.cpp) whose leaks come from new and new[] in functions of its
// own. Modes:
//   sites   a check with stacks: the objects' site is the function that
//           said new, not operator new; "passed" when it is (exit code 0).
//   atexit  the check at exit with an exit code for leaks (3): it ends the
//           program with that code, the summary on standard error (or in a
//           message box, built for the Windows subsystem) and the whole
//           report in CheckStacksNew*.leaks.txt beside the program.
// Prints "lines NEW ARRAY" (the lines of the two allocations) first.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kestrin_check.h"
#include "kestrin_lines.h"

namespace {

struct Order {
  int id = 0;
  double amount = 0;
  Order *next = nullptr;
};

Order *volatile keptOrders[8];
char *volatile keptText;
int newLine, arrayLine;

__attribute__((noinline)) Order *NewOrder(int id) {
  newLine = __LINE__ + 1;
  Order *order = new Order;
  order->id = id;
  return order;
}

__attribute__((noinline)) char *NewText(const char *text) {
  arrayLine = __LINE__ + 1;
  char *copy = new char[std::strlen(text) + 1];
  std::strcpy(copy, text);
  return copy;
}

__attribute__((noinline)) void Work() {
  for (int i = 0; i < 8; ++i)
    keptOrders[i] = NewOrder(i);
  keptText = NewText("an order's note");
  delete NewOrder(99);
}

int Sites() {
  KestrinLeakCheck check;
  KestrinCheckOptions options = {};
  options.StackFrames = KESTRIN_CHECK_STACK_FRAMES;
  KestrinLines lines, sites;
  KestrinLinesInit(&lines);
  KestrinLinesInit(&sites);
  KestrinError error;
  if (KestrinCheckBegin(&check, KestrinGetCrtHeap(), nullptr, &options) != ERROR_SUCCESS)
    return 2;
  Work();
  const int result = KestrinCheckEnd(&check, &lines.Interface, nullptr, &error);
  KestrinCheckSites(&check, nullptr, &sites.Interface);
  KestrinCheckFree(&check);
  int failures = result == 0 ? 0 : 1;
  const std::string orders = "8 blocks, " + std::to_string(8 * sizeof(Order)) +
                             " bytes, allocated at NewOrder (CheckStacksNew.cpp:" +
                             std::to_string(newLine) + ") ← Work (CheckStacksNew.cpp:";
  const std::string text =
      "1 block, 16 bytes, allocated at NewText (CheckStacksNew.cpp:" + std::to_string(arrayLine) +
      ") ← Work (CheckStacksNew.cpp:";
  bool sawOrders = false, sawText = false;
  for (int i = 0; i < KestrinLinesCount(&sites); ++i) {
    const std::string line = KestrinLinesGet(&sites, i, nullptr);
    std::printf("%s\n", line.c_str());
    sawOrders = sawOrders || line.find(orders) != std::string::npos;
    sawText = sawText || line.find(text) != std::string::npos;
  }
  if (!sawOrders)
    std::printf("FAILED: the objects' site is the function that said new\n");
  if (!sawText)
    std::printf("FAILED: the array's site is the function that said new[]\n");
  failures += !sawOrders + !sawText;
  for (Order *order : keptOrders)
    delete order;
  delete[] keptText;
  KestrinLinesFree(&lines);
  KestrinLinesFree(&sites);
  if (failures == 0)
    std::printf("passed\n");
  return failures == 0 ? 0 : 1;
}

KestrinLeakCheck exitCheck;

int AtExit() {
  KestrinCheckOptions options = {};
  options.StackFrames = KESTRIN_CHECK_STACK_FRAMES;
  KestrinAtExitOptions atExit = {};
  atExit.LeakExitCode = 3;
  if (KestrinCheckBegin(&exitCheck, KestrinGetCrtHeap(), nullptr, &options) != ERROR_SUCCESS ||
      KestrinCheckAtExitEx(&exitCheck, nullptr, &atExit) != 0)
    return 2;
  exitCheck.NoteLeaks = 1;
  Work();
  std::printf("main returns\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // A first run: stdio's buffers and what the run-time sets up once are
  // there before any check.
  std::printf("warming up\n");
  Work();
  for (Order *&order : const_cast<Order *(&)[8]>(keptOrders)) {
    delete order;
    order = nullptr;
  }
  delete[] keptText;
  std::printf("lines %d %d\n", newLine, arrayLine);
  const std::string mode = argc > 1 ? argv[1] : "sites";
  if (mode == "sites")
    return Sites();
  if (mode == "atexit")
    return AtExit();
  return 2;
}
