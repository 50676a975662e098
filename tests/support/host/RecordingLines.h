// RecordingLines: an IKestrinLines for host-level tests. It keeps the lines
// the library gives it, records every call in order, tracks the update
// nesting, and can be told to fail one chosen call with a chosen HRESULT.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrin.h"

namespace kestrin_test {

class RecordingLines {
public:
  // Optionally with lines the list holds before the call.
  explicit RecordingLines(std::vector<std::string> initial = {});
  RecordingLines(const RecordingLines &) = delete;
  RecordingLines &operator=(const RecordingLines &) = delete;

  // The interface pointer to hand to the library.
  IKestrinLines *Interface() { return &object_.header; }

  // Makes the Nth call (1-based) of Method ("GetCount", "Add", "Insert",
  // "BeginUpdate", "EndUpdate"; empty = of any method) do nothing and answer
  // Result. Only one failure is armed at a time.
  void FailAt(const std::string &method, int nth, HRESULT result = E_FAIL);
  // Makes the Nth call of Method run Action first (a host's code that raises,
  // for example); the call is recorded before. One action at a time.
  void ActAt(const std::string &method, int nth, std::function<void()> action);

  const std::vector<std::string> &Lines() const { return lines_; }
  // Every call in order, by method name, failed ones included.
  const std::vector<std::string> &Calls() const { return calls_; }
  int CallsOf(const std::string &method) const;
  // BeginUpdate calls minus EndUpdate calls, failed ones included.
  int UpdateDepth() const { return CallsOf("BeginUpdate") - CallsOf("EndUpdate"); }
  // True when some method was called after the last EndUpdate or before the
  // first BeginUpdate (a change outside the update bracket).
  bool CalledOutsideUpdate() const;

private:
  struct Object {
    IKestrinLines header;
    RecordingLines *self;
  };
  // Records Method; true when this call is the one armed to fail.
  bool Record(const char *method);

  static HRESULT __stdcall QueryInterface(IKestrinLines *, REFIID, void **);
  static ULONG __stdcall AddRef(IKestrinLines *);
  static ULONG __stdcall Release(IKestrinLines *);
  static HRESULT __stdcall GetCount(IKestrinLines *, int *count);
  static HRESULT __stdcall Add(IKestrinLines *, const char *text, int length);
  static HRESULT __stdcall Insert(IKestrinLines *, int index, const char *text, int length);
  static HRESULT __stdcall BeginUpdate(IKestrinLines *);
  static HRESULT __stdcall EndUpdate(IKestrinLines *);
  static RecordingLines &Self(IKestrinLines *lines);

  static const IKestrinLinesVtbl kTable;
  Object object_;
  std::vector<std::string> lines_;
  std::vector<std::string> calls_;
  std::string failMethod_;
  int failAt_ = 0; // 0: nothing armed
  HRESULT failResult_ = S_OK;
  std::string actMethod_;
  int actAt_ = 0; // 0: nothing armed
  std::function<void()> action_;
};

} // namespace kestrin_test
