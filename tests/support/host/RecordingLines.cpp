// RecordingLines: the method table and the bookkeeping of each call.
#include "support/host/RecordingLines.h"

#include <algorithm>

namespace kestrin_test {

// Implements the interface as a hand-built method table over static functions. Each function finds
// its RecordingLines through Self and notes its name in calls_; the list methods do so through
// Record, which also runs the armed action and decides whether the call fails. CallsOf and
// CalledOutsideUpdate later read their answers from that one log. The entries here are positional
// and must keep the order of IKestrinLinesVtbl.
const IKestrinLinesVtbl RecordingLines::kTable = {
    &RecordingLines::QueryInterface, &RecordingLines::AddRef,    &RecordingLines::Release,
    &RecordingLines::GetCount,       &RecordingLines::Add,       &RecordingLines::Insert,
    &RecordingLines::BeginUpdate,    &RecordingLines::EndUpdate,
};

RecordingLines::RecordingLines(std::vector<std::string> initial) : lines_(std::move(initial)) {
  object_.header.lpVtbl = &kTable;
  // The back pointer is why the object cannot be copied: a copy's interface would still lead to
  // the first object.
  object_.self = this;
}

void RecordingLines::FailAt(const std::string &method, int nth, HRESULT result) {
  failMethod_ = method;
  failAt_ = nth;
  failResult_ = result;
}

void RecordingLines::ActAt(const std::string &method, int nth, std::function<void()> action) {
  actMethod_ = method;
  actAt_ = nth;
  action_ = std::move(action);
}

int RecordingLines::CallsOf(const std::string &method) const {
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), method));
}

// Replays the log with a nesting depth. BeginUpdate, Add, EndUpdate gives false; a GetCount before
// the BeginUpdate gives true, as would a logged AddRef.
bool RecordingLines::CalledOutsideUpdate() const {
  int depth = 0;
  for (const std::string &call : calls_) {
    if (call == "BeginUpdate")
      ++depth;
    else if (call == "EndUpdate")
      --depth;
    else if (depth <= 0)
      return true;
  }
  return false;
}

// The call is logged first, so the counts include it and the first call is number 1. The action
// runs before the failure test, and if it raises, that test is not reached.
bool RecordingLines::Record(const char *method) {
  calls_.push_back(method);
  if (actAt_ != 0 && actMethod_ == method && CallsOf(actMethod_) == actAt_)
    action_();
  if (failAt_ == 0)
    return false;
  // With no method named, the position in the whole log counts, including QueryInterface, AddRef
  // and Release. Those three do not come through here, so if the armed position falls on one of
  // them, nothing fails.
  const int seen = failMethod_.empty() ? static_cast<int>(calls_.size()) : CallsOf(failMethod_);
  return (failMethod_.empty() || failMethod_ == method) && seen == failAt_;
}

RecordingLines &RecordingLines::Self(IKestrinLines *lines) {
  // Valid because header is the first member of Object, so both share one address.
  return *reinterpret_cast<Object *>(lines)->self;
}

HRESULT __stdcall RecordingLines::QueryInterface(IKestrinLines *lines, REFIID, void **object) {
  Self(lines).calls_.push_back("QueryInterface");
  if (object != nullptr)
    *object = nullptr;
  return E_NOINTERFACE;
}

// The count is constant and Release frees nothing: the test owns the object and must keep it alive
// while the library uses the interface.
ULONG __stdcall RecordingLines::AddRef(IKestrinLines *lines) {
  Self(lines).calls_.push_back("AddRef");
  return 1;
}

ULONG __stdcall RecordingLines::Release(IKestrinLines *lines) {
  Self(lines).calls_.push_back("Release");
  return 1;
}

HRESULT __stdcall RecordingLines::GetCount(IKestrinLines *lines, int *count) {
  RecordingLines &self = Self(lines);
  if (self.Record("GetCount"))
    return self.failResult_;
  *count = static_cast<int>(self.lines_.size());
  return S_OK;
}

HRESULT __stdcall RecordingLines::Add(IKestrinLines *lines, const char *text, int length) {
  RecordingLines &self = Self(lines);
  if (self.Record("Add"))
    return self.failResult_;
  // The text is taken by length, so it needs no closing NUL and may contain one.
  self.lines_.emplace_back(text, static_cast<std::size_t>(length));
  return S_OK;
}

HRESULT __stdcall RecordingLines::Insert(IKestrinLines *lines, int index, const char *text,
                                         int length) {
  RecordingLines &self = Self(lines);
  if (self.Record("Insert"))
    return self.failResult_;
  // An index equal to the size is allowed and appends. A refused call stays in the log.
  if (index < 0 || index > static_cast<int>(self.lines_.size()))
    return E_INVALIDARG;
  self.lines_.insert(self.lines_.begin() + index,
                     std::string(text, static_cast<std::size_t>(length)));
  return S_OK;
}

HRESULT __stdcall RecordingLines::BeginUpdate(IKestrinLines *lines) {
  RecordingLines &self = Self(lines);
  return self.Record("BeginUpdate") ? self.failResult_ : S_OK;
}

HRESULT __stdcall RecordingLines::EndUpdate(IKestrinLines *lines) {
  RecordingLines &self = Self(lines);
  return self.Record("EndUpdate") ? self.failResult_ : S_OK;
}

} // namespace kestrin_test
