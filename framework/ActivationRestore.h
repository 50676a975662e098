// TActivationRestore: gives the screen back as it was when a modal window of
// the library ends (the library's form, a message box): that window hidden,
// the window that was active before made active again, the focus given back.
// Each step tells the host's windows, so each runs as a host call, and every
// step runs even when an earlier one raised.
#pragma once

#include <windows.h>

#include "framework/HostCall.h"

namespace kestrin {

class TActivationRestore {
public:
  // Any of the three may be null: that step is left out.
  TActivationRestore(HWND hide, HWND activate, HWND focus) noexcept
      : hide_(hide), activate_(activate), focus_(focus) {}
  // Raises the first host exception of the steps once all of them ran
  // (THostCleanup): that is how a host's exception in a window procedure
  // called by the system goes on, so the destructor may throw. It never
  // throws while another exception leaves its scope, and an owner of this
  // kind lives only as a local of the function that shows the window.
  ~TActivationRestore() noexcept(false) {
    cleanup_.Run([&] {
      if (hide_ != nullptr && IsWindow(hide_))
        ShowWindow(hide_, SW_HIDE);
    });
    cleanup_.Run([&] {
      if (activate_ != nullptr && IsWindow(activate_))
        SetActiveWindow(activate_);
    });
    cleanup_.Run([&] {
      if (focus_ != nullptr)
        SetFocus(focus_);
    });
    cleanup_.Finish();
  }
  TActivationRestore(const TActivationRestore &) = delete;
  TActivationRestore &operator=(const TActivationRestore &) = delete;

private:
  HWND hide_;
  HWND activate_;
  HWND focus_;
  THostCleanup cleanup_;
};

} // namespace kestrin
