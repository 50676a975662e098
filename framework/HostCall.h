// Calls into host code (the host's report list, its window procedures reached
// through a message dispatch or a modal loop). A structured exception that
// leaves the host code (a host's RaiseException, an access violation in its
// code, a Pascal host's exception) would pass the library's frames without
// running a destructor; CallHost turns it into EHostException, a C++
// exception carrying a copy of the exception record, so that the library's
// frames unwind by ordinary C++ means. The export boundary raises the record
// again to the host once the call's clean-up has run.
#pragma once

#include <windows.h>

#include <exception>
#include <type_traits>

namespace kestrin {

// A structured exception that left host code. Not an Exception of the
// library: it goes back to the host as it came, never as the library's error.
class EHostException {
public:
  // Copies Record as the guard does (KestrinCopyRecord): the link to a further
  // record is not kept.
  explicit EHostException(const EXCEPTION_RECORD &record) noexcept;
  const EXCEPTION_RECORD &Record() const noexcept { return record_; }

private:
  EXCEPTION_RECORD record_;
};

// Raises Record again as a structured exception: its code, its
// non-continuable flag, its parameters and its address (where the system
// cannot keep the address, the caller's).
// Returns only when a handler continues a continuable exception. Used where
// a host's exception must go on past a Win32 callback of the library, and at
// the export boundary.
void RaiseRecord(const EXCEPTION_RECORD &record);

namespace host_call {
// The code of a C++ exception thrown by an MSVC-built host. Its object lives
// in the thrower's stack frame, which unwinding to the guard would free, so
// it cannot be carried: it passes the guard untouched. When the host's catch
// outside the export unwinds the call, the export's guard runs the call's
// abandon steps (TAbandonStep, GuardExport).
constexpr DWORD kMsvcCppCode = 0xE06D7363;

// Runs Run(Context) with the frame-based guard of kestrin_guard.h on the
// thread's exception chain. False when a structured exception left Run: the frames inside have
// been unwound (their own termination handlers ran), Caught holds the record.
// Only exceptions of code OnlyCode are taken; 0 takes every code but
// kMsvcCppCode. A stack overflow taken leaves the thread's stack guard armed
// again (KestrinRunGuarded), so the host's next overflow is raised as the
// first one was, also after the library has raised this one again.
bool RunGuarded(void (*run)(void *), void *context, DWORD onlyCode,
                EXCEPTION_RECORD &caught) noexcept;

template <class Fn, class Result> struct TCall {
  explicit TCall(Fn &f) : fn(f) {}
  Fn &fn;
  Result result{};
  std::exception_ptr error;
  static void Run(void *self) noexcept {
    auto &call = *static_cast<TCall *>(self);
    try {
      call.result = call.fn();
    } catch (...) {
      call.error = std::current_exception();
    }
  }
};

template <class Fn> struct TCall<Fn, void> {
  explicit TCall(Fn &f) : fn(f) {}
  Fn &fn;
  std::exception_ptr error;
  static void Run(void *self) noexcept {
    auto &call = *static_cast<TCall *>(self);
    try {
      call.fn();
    } catch (...) {
      call.error = std::current_exception();
    }
  }
};
} // namespace host_call

// Runs Fn, which calls host code, and returns its result. A structured
// exception leaving Fn raises EHostException; a C++ exception leaving Fn
// (the library's own code called back from the host) goes on unchanged. The
// handler is registered only for the call: exceptions that the host handles
// inside its own code never reach it. An MSVC host's C++ exception is not
// taken (see kMsvcCppCode).
template <class Fn> auto CallHost(Fn &&fn) -> decltype(fn()) {
  using Result = decltype(fn());
  host_call::TCall<Fn, Result> call(fn);
  EXCEPTION_RECORD caught;
  if (!host_call::RunGuarded(&host_call::TCall<Fn, Result>::Run, &call, 0, caught))
    throw EHostException(caught);
  if (call.error)
    std::rethrow_exception(call.error);
  if constexpr (!std::is_void_v<Result>)
    return call.result;
}

// Clean-up steps that reach host code (a window re-enabled or re-activated
// hears of it, the cursor's reset asks the window under it): each step runs
// to its end whatever the host raises in it, and the first host exception is
// raised by Finish, after the last step. When the owner of the clean-up is
// being destroyed by another exception's unwinding, that one goes on and the
// host's is dropped. Make it where the owner is made (a member): it notes
// how many exceptions are under way there.
class THostCleanup {
public:
  THostCleanup() noexcept : uncaught_(std::uncaught_exceptions()) {}

  template <class Fn> void Run(Fn &&fn) noexcept {
    try {
      CallHost(fn);
    } catch (const EHostException &e) {
      if (!caught_) {
        record_ = e.Record();
        caught_ = true;
      }
    } catch (...) {
      // A step of clean-up raises nothing of its own.
    }
  }
  // Raises EHostException for the first host exception of the steps, unless
  // another exception is leaving the owner.
  void Finish() {
    if (!caught_)
      return;
    caught_ = false;
    if (std::uncaught_exceptions() <= uncaught_)
      throw EHostException(record_);
  }

private:
  int uncaught_;
  bool caught_ = false;
  EXCEPTION_RECORD record_ = {};
};

// What an object of the library has set up in the process (a hook, windows
// disabled, a scope in the process-wide list, a temporary file), to be taken
// back also when the object's frame is abandoned without its destructor: a
// host's handler outside an export (an MSVC program's C++ catch, a __except)
// takes an exception that the library lets pass and unwinds the export's
// frames, whose C++ destructors do not run. The export's guard then calls
// AbandonSince (see GuardExport): the steps of the calling thread made since
// the export began run, newest first, while the abandoned frames' memory is
// still there. A step is made last among the owner's members, so the whole
// owner is there when it runs; it must not raise. The destructor of a step
// that did not run takes it off the list.
class TAbandonStep {
public:
  TAbandonStep(void (*undo)(void *owner), void *owner) noexcept;
  ~TAbandonStep();
  TAbandonStep(const TAbandonStep &) = delete;
  TAbandonStep &operator=(const TAbandonStep &) = delete;

  // The point to abandon back to: every step made later is after it.
  static LONG Mark() noexcept;
  // Runs and takes off the calling thread's steps made after Mark.
  static void AbandonSince(LONG mark) noexcept;

private:
  void (*undo_)(void *);
  void *owner_;
  DWORD thread_;
  LONG sequence_;
  TAbandonStep *next_ = nullptr;
  bool listed_ = true;
};

// A loop of the library that dispatches messages (the result window's loop,
// a system loop under TModalLoopGuard). A host's exception that reaches the
// edge of one of the library's window procedures while the loop dispatches
// is kept by the loop's scope, and the procedure returns normally: the
// system's frames between the loop and the procedure are never unwound
// (they hold state of their own, a subclassed window's among it). The loop
// raises the kept exception once the dispatch has returned. The scopes of
// all threads are in one list; the innermost of a thread keeps.
class TDispatchScope {
public:
  TDispatchScope() noexcept;
  virtual ~TDispatchScope();
  TDispatchScope(const TDispatchScope &) = delete;
  TDispatchScope &operator=(const TDispatchScope &) = delete;

  // The innermost scope of the calling thread keeps Record, unless it keeps
  // one already (the first goes on). False when the thread has no scope.
  static bool KeepForThread(const EXCEPTION_RECORD &record) noexcept;
  bool Kept() const { return kept_; }
  // Raises EHostException for the kept exception, once.
  void RaiseKept();

protected:
  void Keep(const EXCEPTION_RECORD &record) noexcept;
  static TDispatchScope *Innermost() noexcept;

private:
  void Unlink() noexcept;

  DWORD thread_;
  TDispatchScope *next_ = nullptr;
  bool listed_ = true;
  bool kept_ = false;
  EXCEPTION_RECORD record_ = {};
  TAbandonStep abandon_{[](void *self) { static_cast<TDispatchScope *>(self)->Unlink(); }, this};
};

// The edge of a Win32 callback of the library (a window procedure): runs Fn;
// a host's exception that Fn raises goes to the thread's dispatch scope, or,
// with none, on past the callback as the structured exception it was (to the
// guard of the dispatch that called the procedure); every other exception
// goes to OnError, called inside the catch. Nothing C++ leaves.
template <class Fn, class OnError> void AtCallbackEdge(Fn &&fn, OnError &&onError) noexcept {
  EXCEPTION_RECORD record;
  bool fromHost = false;
  try {
    fn();
  } catch (const EHostException &e) {
    record = e.Record();
    fromHost = true;
  } catch (...) {
    onError();
  }
  // Raised once the C++ exception is over: its frames are left without
  // destructors.
  if (fromHost && !TDispatchScope::KeepForThread(record))
    RaiseRecord(record);
}

} // namespace kestrin
