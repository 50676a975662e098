// AnalyzeMemoryAndShow: the comparison under the busy cursor, then the
// all-clear box or the result window. The window goes first, then the
// cursor is reset, then the list is freed, on every path.
#include "leakreport/KestrinFrm.h"

#include "foundation/VonkLibDialogs.h"
#include "framework/Forms.h"
#include "framework/HostCall.h"
#include "leakreport/KestrinForm.h"

namespace kestrin {

namespace {
// The hourglass from construction; the default cursor again at the end,
// whatever cursor was set before (which asks the window under the mouse,
// perhaps the host's, for its cursor). Its destructor raises a host's
// exception of that request once the cursor is reset (THostCleanup); it is
// only ever a local.
class TBusyCursor {
public:
  TBusyCursor() { Screen().SetCursor(crHourGlass); }
  ~TBusyCursor() noexcept(false) {
    cleanup_.Run(&ResetCursor);
    cleanup_.Finish();
  }
  TBusyCursor(const TBusyCursor &) = delete;
  TBusyCursor &operator=(const TBusyCursor &) = delete;

private:
  static void ResetCursor() { Screen().SetCursor(crDefault); }

  THostCleanup cleanup_;
  TAbandonStep abandon_{[](void *) { THostCleanup().Run(&ResetCursor); }, nullptr};
};
} // namespace

bool AnalyzeMemoryAndShow(const std::string &laterLog, const std::string &baselineLog,
                          HWND ownerWnd) {
  TStringList lines;
  TBusyCursor busy;
  const bool result = AnalyzeMemory(laterLog, baselineLog, lines);
  if (result)
    ShowInfo(kAllClearText);
  else
    ShowReport(lines, ownerWnd);
  return result;
}

} // namespace kestrin
