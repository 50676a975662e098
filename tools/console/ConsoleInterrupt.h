// ConsoleInterrupt: how every console tool ends on an interrupt (Ctrl+C,
// Ctrl+Break, its console closed, the session ending): "TOOL: interrupted"
// on stderr and exit code 2, the code of a run that did not finish, never
// the 0 or 1 a script reads as the logs' answer. Before the process ends,
// the tool's own clean-ups run, after any step that holds files only it can
// let go of.
#pragma once

#include <windows.h>

namespace kestrin_console {

// Installs the handler; Tool names the program in its messages. Call once,
// at the start of main.
void ExitOnInterrupt(const char *tool);

// True once an interrupt has come: a long step that can stop early looks here.
bool Interrupted() noexcept;

// The exit code for main to return: Code, or 2 (after the clean-ups) when an
// interrupt came first. From here on an interrupt no longer changes the code.
int RunEnds(int code) noexcept;

// A step whose files only it can remove (a call of the library that holds
// them open, without sharing their deletion): while an owner lives, an
// interrupt waits for it to go, up to 5 s, then runs the clean-ups and ends
// the process. Such a step looks at Interrupted() and stops soon. A step
// that takes longer, or a second interrupt, ends the process without the
// clean-ups, which is said on stderr.
class TInterruptShield {
public:
  TInterruptShield() noexcept;
  ~TInterruptShield();
  TInterruptShield(const TInterruptShield &) = delete;
  TInterruptShield &operator=(const TInterruptShield &) = delete;
};

// A clean-up an interrupt runs while the owner lives (Run(Context), on the
// handler's thread, after every shield has gone). At most eight at a time.
class TInterruptCleanup {
public:
  using TRun = void (*)(void *context);
  TInterruptCleanup(TRun run, void *context) noexcept;
  ~TInterruptCleanup();
  TInterruptCleanup(const TInterruptCleanup &) = delete;
  TInterruptCleanup &operator=(const TInterruptCleanup &) = delete;

private:
  int slot_;
};

} // namespace kestrin_console
