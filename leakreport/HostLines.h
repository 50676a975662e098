// THostLines: the host's report list (IKestrinLines of kestrin.h) seen as the
// library's TStrings, so that the comparison writes to either alike.
#pragma once

#include <windows.h>

#include "framework/Classes.h"
#include "kestrin.h"

namespace kestrin {

// The text of every failure of the host's list.
extern const char *const kHostLinesError; // "报告列表操作错误"

// Forwards each operation to the host's list. A failed HRESULT (negative)
// raises EWin32Error with the three-line text of a failed system call:
// "报告列表操作错误", the HRESULT as the number and its system text. The host's
// list is borrowed: it is not reference-counted and must outlive this object.
class THostLines : public TStrings {
public:
  // A null list is refused at once, as a failure with E_POINTER.
  explicit THostLines(IKestrinLines *lines);

  int Count() override;
  void Add(const std::string &line) override;
  void Insert(int index, const std::string &line) override;
  void BeginUpdate() override;
  void EndUpdate() override;

private:
  IKestrinLines *lines_;
};

} // namespace kestrin
