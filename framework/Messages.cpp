// Subclassing bound to an object: one static procedure in the window's
// subclass chain finds its object through the chain's reference data.
#include "framework/Messages.h"

#include <commctrl.h>

#include "framework/Forms.h"
#include "framework/HostCall.h"

namespace kestrin {

namespace {

LRESULT CALLBACK TargetProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                            DWORD_PTR refData) {
  auto *target = reinterpret_cast<TSubclassTarget *>(refData);
  if (msg == WM_NCDESTROY) {
    // The window goes: unbind first, so that no later message finds the object.
    RemoveWindowSubclass(wnd, TargetProc, id);
    target->SubclassRemoved();
    return DefSubclassProc(wnd, msg, wParam, lParam);
  }
  TMessage message{msg, wParam, lParam, 0};
  AtCallbackEdge([&] { target->SubclassWndProc(wnd, message); },
                 [] { Application().HandleException(); });
  return message.Result;
}

UINT_PTR TargetId(TSubclassTarget &target) { return reinterpret_cast<UINT_PTR>(&target); }

} // namespace

bool InstallSubclass(HWND wnd, TSubclassTarget &target) {
  if (wnd == nullptr)
    return false;
  return SetWindowSubclass(wnd, TargetProc, TargetId(target),
                           reinterpret_cast<DWORD_PTR>(&target)) != FALSE;
}

void RemoveSubclass(HWND wnd, TSubclassTarget &target) {
  if (wnd != nullptr)
    RemoveWindowSubclass(wnd, TargetProc, TargetId(target));
}

LRESULT CallPreviousWndProc(HWND wnd, const TMessage &message) {
  return DefSubclassProc(wnd, message.Msg, message.WParam, message.LParam);
}

} // namespace kestrin
