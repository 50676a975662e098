// Helpers of the fault, leak and fuzz tests of the comparison: the process's
// temporary folder pointed elsewhere for a while, a host window whose
// procedure runs a test's action while the library dispatches messages, and
// one comparison call through an export with its outcome and the checks
// every call must pass (a balanced update bracket, nothing outside it).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "support/host/KestrinHost.h"
#include "support/foundation/ScratchDir.h"
#include "support/host/RecordingLines.h"

namespace kestrin_test {

// A message-only window of this thread. Post() queues a message that runs
// the action at the next dispatch; Every() runs it at each timer tick too
// (about once a millisecond while the library dispatches), until the action
// returns false.
class HostWindow {
public:
  HostWindow();
  ~HostWindow();
  HostWindow(const HostWindow &) = delete;
  HostWindow &operator=(const HostWindow &) = delete;

  // Runs Action once, at the next dispatch of this thread's messages.
  void Post(std::function<void()> action);
  // Runs Action at every tick until it returns false.
  void Every(std::function<bool()> action);
  // How many times an action ran.
  int Runs() const { return runs_; }

private:
  static LRESULT CALLBACK Proc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam);
  HWND wnd_ = nullptr;
  std::function<void()> once_;
  std::function<void()> running_; // the action of Post while it runs
  std::function<bool()> repeated_;
  int runs_ = 0;
};

// The outcome of one comparison call.
struct CompareOutcome {
  int result = -1; // 1 or 0 from the call; -1 when it raised
  std::optional<KestrinError> error;
};

// Calls Analyze(Later, Baseline, Lines) under CatchKestrinError and checks
// what every call must leave: BeginUpdate and EndUpdate balanced, no list
// call outside them.
CompareOutcome CompareThrough(decltype(&::AnalyzeMemory) analyze, const std::string &later,
                              const std::string &baseline, RecordingLines &lines);

// True when Path can be opened with no sharing at all: no one, the library
// included, holds it open.
bool NobodyHolds(const std::string &path);

// The first line of an error message (the library's own text, before the
// system's number and text).
std::string FirstLine(const std::string &message);

} // namespace kestrin_test
