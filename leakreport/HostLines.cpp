// THostLines: the calls into the host's list, each under CallHost, and the
// check of their results.
#include "leakreport/HostLines.h"

#include "framework/HostCall.h"
#include "win32file/VonkWin.h"

namespace kestrin {

const char *const kHostLinesError = "报告列表操作错误";

namespace {

void Check(HRESULT result) {
  if (FAILED(result))
    throw EWin32Error(FailedCallText(kHostLinesError, static_cast<DWORD>(result)),
                      static_cast<DWORD>(result));
}

int TextLength(const std::string &line) {
  // A report line is at most 18 bytes and a description; a length the list's
  // interface cannot carry is a broken invariant, not a host failure.
  Assert(line.size() <= 0x7FFFFFFF, "KestrinFrm", __LINE__);
  return static_cast<int>(line.size());
}

} // namespace

THostLines::THostLines(IKestrinLines *lines) : lines_(lines) {
  if (lines_ == nullptr)
    Check(E_POINTER);
}

int THostLines::Count() {
  int count = 0;
  Check(CallHost([&] { return lines_->lpVtbl->GetCount(lines_, &count); }));
  return count;
}

void THostLines::Add(const std::string &line) {
  const int length = TextLength(line);
  Check(CallHost([&] { return lines_->lpVtbl->Add(lines_, line.data(), length); }));
}

void THostLines::Insert(int index, const std::string &line) {
  const int length = TextLength(line);
  Check(CallHost([&] { return lines_->lpVtbl->Insert(lines_, index, line.data(), length); }));
}

void THostLines::BeginUpdate() {
  Check(CallHost([&] { return lines_->lpVtbl->BeginUpdate(lines_); }));
}

void THostLines::EndUpdate() {
  Check(CallHost([&] { return lines_->lpVtbl->EndUpdate(lines_); }));
}

} // namespace kestrin
