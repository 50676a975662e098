// The console tools' interrupt handler (ConsoleInterrupt.h). The system runs
// the handler on a thread of its own; the gate is what a shield and the end
// of main hold, so that the handler ends the process only once no step holds
// files it cannot remove, and the exit code is decided once.
#include "tools/console/ConsoleInterrupt.h"

#include <string>

namespace kestrin_console {

namespace {

struct TCleanupSlot {
  TInterruptCleanup::TRun run;
  void *context;
};

constexpr int kSlots = 8;

const char *toolName = "";
volatile LONG interrupted = 0;
// How long an interrupt waits for a shielded step: a comparison the list
// stops ends within moments, the library's reading of a large log does not
// (its files then stay in the run's folder until the next run, RunFolder.h).
constexpr DWORD kShieldWait = 5000;

// A mutex (it may be taken again by its holder, and waited for with a
// limit), held by a shield, by main's end and by whoever changes the slots;
// the handler takes it for good before the clean-ups, so that no owner goes
// while its clean-up runs. Made before main: an owner of a clean-up may live
// in a program that never installs the handler.
const HANDLE gate = CreateMutexA(nullptr, FALSE, nullptr);
TCleanupSlot slots[kSlots] = {};

void Enter() { WaitForSingleObject(gate, INFINITE); }
void Leave() { ReleaseMutex(gate); }

void Say(const char *text) {
  const std::string line = std::string(toolName) + ": " + text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

// With the gate held.
void RunCleanups() {
  for (const TCleanupSlot &slot : slots)
    if (slot.run != nullptr)
      slot.run(slot.context);
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (InterlockedExchange(&interrupted, 1) != 0) {
    Say("interrupted again: ending at once, without the clean-up");
    ExitProcess(2);
  }
  Say("interrupted");
  if (WaitForSingleObject(gate, kShieldWait) == WAIT_TIMEOUT) {
    Say("the step under way did not end within 5 s: ending without its clean-up");
    ExitProcess(2);
  }
  RunCleanups(); // the gate is held for good: main's end waits for the exit
  ExitProcess(2);
}

} // namespace

void ExitOnInterrupt(const char *tool) {
  toolName = tool;
  // A process started in a new process group has Ctrl+C turned off: a tool
  // answers it all the same.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool Interrupted() noexcept { return interrupted != 0; }

int RunEnds(int code) noexcept {
  Enter(); // held for good: a later interrupt waits for the exit
  if (Interrupted()) {
    RunCleanups();
    return 2;
  }
  return code;
}

TInterruptShield::TInterruptShield() noexcept { Enter(); }

TInterruptShield::~TInterruptShield() { Leave(); }

TInterruptCleanup::TInterruptCleanup(TRun run, void *context) noexcept : slot_(-1) {
  Enter();
  for (int i = 0; i < kSlots && slot_ < 0; ++i)
    if (slots[i].run == nullptr) {
      slots[i] = {run, context};
      slot_ = i;
    }
  Leave();
}

TInterruptCleanup::~TInterruptCleanup() {
  if (slot_ < 0)
    return;
  Enter();
  slots[slot_] = {nullptr, nullptr};
  Leave();
}

} // namespace kestrin_console
