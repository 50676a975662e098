// The message box of VonkLib: the owner hook that centres the box, and the
// box call with its guaranteed clean-up (unhook, re-enable, give back
// activation and focus, in that order), also when a host's window procedure
// raises while the box is open.
#include "foundation/VonkLibDialogs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "framework/Exceptions.h"
#include "framework/Forms.h"
#include "framework/HostCall.h"
#include "framework/TaskWindows.h"

namespace kestrin {

namespace {

// The flags of the owner's position change when a box owned by it opens.
const UINT kOpeningBoxFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE; // 0x0013

// Gives activation and focus back when ShowMessageBox ends; both tell the
// host's windows.
class TFocusRestore {
public:
  TFocusRestore(HWND ownerWnd, HWND activeWnd, HWND focusWnd)
      : ownerWnd_(ownerWnd), activeWnd_(activeWnd), focusWnd_(focusWnd) {}
  ~TFocusRestore() noexcept(false) {
    cleanup_.Run([&] {
      if (ownerWnd_ != nullptr && activeWnd_ == ownerWnd_)
        SetActiveWindow(ownerWnd_);
    });
    cleanup_.Run([&] {
      if (focusWnd_ != nullptr)
        SetFocus(focusWnd_);
    });
    cleanup_.Finish();
  }
  TFocusRestore(const TFocusRestore &) = delete;
  TFocusRestore &operator=(const TFocusRestore &) = delete;

private:
  HWND ownerWnd_;
  HWND activeWnd_;
  HWND focusWnd_;
  THostCleanup cleanup_;
};

// The thread's top-level dialog windows (message boxes are dialogs).
std::vector<HWND> ThreadDialogs() {
  std::vector<HWND> dialogs;
  for (HWND wnd : ThreadTopLevelWindows()) {
    char className[8] = {};
    if (GetClassNameA(wnd, className, sizeof className) != 0 &&
        std::strcmp(className, "#32770") == 0)
      dialogs.push_back(wnd);
  }
  return dialogs;
}

// The box's own loop, while the box is open, hands every message to the
// thread's message filter before it handles it. The guard's filter takes the
// messages of other windows (the host's) and dispatches them itself under
// CallHost; when one raises, it ends the box the ordinary way, so that the
// box's loop and the system's clean-up of the box run to their end, and the
// exception goes on once MessageBoxA has returned. The guards of the boxes
// open on all threads are in one list, innermost first: a filter acts for
// the innermost box of its thread only.
class TBoxLoopGuard {
public:
  explicit TBoxLoopGuard(std::vector<HWND> dialogsBefore)
      : thread_(GetCurrentThreadId()), before_(std::move(dialogsBefore)) {
    AcquireSRWLockExclusive(&lock);
    next_ = innermost;
    innermost = this;
    ReleaseSRWLockExclusive(&lock);
    hook_ = SetWindowsHookExA(WH_MSGFILTER, &Filter, nullptr, thread_);
  }
  ~TBoxLoopGuard() {
    if (hook_ != nullptr)
      UnhookWindowsHookEx(hook_);
    AcquireSRWLockExclusive(&lock);
    TBoxLoopGuard **link = &innermost;
    while (*link != this)
      link = &(*link)->next_;
    *link = next_;
    ReleaseSRWLockExclusive(&lock);
  }
  TBoxLoopGuard(const TBoxLoopGuard &) = delete;
  TBoxLoopGuard &operator=(const TBoxLoopGuard &) = delete;

  // Raises the host's exception that ended the box, if one did.
  void RaiseCaught() const {
    if (caught_)
      throw EHostException(record_);
  }

private:
  static LRESULT CALLBACK Filter(int code, WPARAM wParam, LPARAM lParam) {
    if (code == MSGF_DIALOGBOX) {
      try {
        TBoxLoopGuard *guard = Innermost();
        if (guard != nullptr && guard->Take(*reinterpret_cast<MSG *>(lParam)))
          return TRUE;
      } catch (...) {
        // No memory to find the box: the box's loop handles the message.
      }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }

  static TBoxLoopGuard *Innermost() {
    const DWORD thread = GetCurrentThreadId();
    AcquireSRWLockShared(&lock);
    TBoxLoopGuard *guard = innermost;
    while (guard != nullptr && guard->thread_ != thread)
      guard = guard->next_;
    ReleaseSRWLockShared(&lock);
    return guard;
  }

  // True when Msg was another window's and has been dispatched here.
  bool Take(MSG &msg) {
    if (caught_ || msg.hwnd == nullptr)
      return false;
    if (box_ == nullptr) {
      // The box: the dialog of the thread that was not there before it.
      for (HWND dialog : ThreadDialogs())
        if (std::find(before_.begin(), before_.end(), dialog) == before_.end())
          box_ = dialog;
      if (box_ == nullptr)
        return false;
    }
    if (msg.hwnd == box_ || IsChild(box_, msg.hwnd))
      return false;
    try {
      CallHost([&] {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      });
    } catch (const EHostException &e) {
      record_ = e.Record();
      caught_ = true;
      EndDialog(box_, 0);
    }
    return true;
  }

  static SRWLOCK lock;
  static TBoxLoopGuard *innermost;
  DWORD thread_;
  std::vector<HWND> before_;
  TBoxLoopGuard *next_ = nullptr;
  HHOOK hook_ = nullptr;
  HWND box_ = nullptr;
  bool caught_ = false;
  EXCEPTION_RECORD record_ = {};
};

SRWLOCK TBoxLoopGuard::lock = SRWLOCK_INIT;
TBoxLoopGuard *TBoxLoopGuard::innermost = nullptr;

// MessageBoxA as a host call. The messages of the host's windows that the
// box's loop takes go through the loop guard. A host's window procedure
// called by the system inside the loop otherwise (a sent message) that
// raises leaves the box behind, and its owner disabled: the box is destroyed
// and the owner enabled again before the exception goes on.
int GuardedMessageBox(HWND ownerWnd, const char *text, const char *caption, UINT flags) {
  std::vector<HWND> before = ThreadDialogs();
  const bool ownerEnabled = ownerWnd != nullptr && IsWindowEnabled(ownerWnd);
  TBoxLoopGuard loop(before);
  int answer = 0;
  try {
    answer = CallHost([&] { return MessageBoxA(ownerWnd, text, caption, flags); });
  } catch (const EHostException &) {
    for (HWND dialog : ThreadDialogs())
      if (std::find(before.begin(), before.end(), dialog) == before.end())
        DestroyWindow(dialog);
    if (ownerEnabled && IsWindow(ownerWnd))
      EnableWindow(ownerWnd, TRUE);
    throw;
  }
  loop.RaiseCaught();
  return answer;
}

// The focused window if it is OwnerWnd or lies inside it, else 0.
HWND FocusInside(HWND ownerWnd) {
  HWND focusWnd = GetFocus();
  HWND wnd = focusWnd;
  while (wnd != nullptr && wnd != ownerWnd)
    wnd = GetParent(wnd);
  return wnd != nullptr ? focusWnd : nullptr;
}

} // namespace

TWndProcHacker::TWndProcHacker(HWND wnd) : wnd_(wnd) {
  if (wnd_ != nullptr)
    Hook();
}

TWndProcHacker::~TWndProcHacker() { Unhook(); }

void TWndProcHacker::Hook() {
  if (wnd_ != nullptr && !hooked_)
    hooked_ = InstallSubclass(wnd_, *this);
}

void TWndProcHacker::Unhook() {
  if (!hooked_)
    return;
  hooked_ = false;
  RemoveSubclass(wnd_, *this);
}

void TWndProcHacker::CallOldWndProc(TMessage &message) {
  message.Result = CallPreviousWndProc(wnd_, message);
}

void TWndProcHacker::WndProc(TMessage &message) { CallOldWndProc(message); }

void TWndProcHacker::SubclassWndProc(HWND, TMessage &message) { WndProc(message); }

void TShowDialogClass::WndProc(TMessage &message) {
  TWndProcHacker::WndProc(message);
  if (message.Msg == WM_WINDOWPOSCHANGING)
    CenterOverOwner(message);
}

void TShowDialogClass::CenterOverOwner(TMessage &message) {
  const WINDOWPOS *pos = reinterpret_cast<const WINDOWPOS *>(message.LParam);
  if (pos == nullptr || pos->hwnd != Wnd())
    return;
  Unhook();
  if (pos->flags != kOpeningBoxFlags)
    return;
  HWND dlg = GetActiveWindow();
  if (dlg == nullptr || dlg == Wnd())
    return;
  RECT ownerRect{};
  RECT dlgRect{};
  GetWindowRect(Wnd(), &ownerRect);
  GetWindowRect(dlg, &dlgRect);
  // Integer division rounds toward zero, also left of or above the screen.
  const int x = (ownerRect.left + ownerRect.right - (dlgRect.right - dlgRect.left)) / 2;
  const int y = (ownerRect.top + ownerRect.bottom - (dlgRect.bottom - dlgRect.top)) / 2;
  SetWindowPos(dlg, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOREDRAW);
  BringWindowToTop(dlg);
  SetActiveWindow(dlg);
}

int ShowMessageBox(HWND ownerWnd, const std::string &text, const std::string &caption,
                   UINT flags) {
  HWND focusWnd = FocusInside(ownerWnd);
  HWND activeWnd = GetActiveWindow();
  // Destroyed in reverse order: unhook, then re-enable, then activation and focus.
  TFocusRestore restore(ownerWnd, activeWnd, focusWnd);
  TTaskWindowList disabled;
  TShowDialogClass hook(ownerWnd);
  if (Application().UseRightToLeftReading())
    flags |= MB_RTLREADING;
  return GuardedMessageBox(ownerWnd, text.c_str(), caption.c_str(), flags);
}

int MsgBox(const std::string &text, const std::string &caption, UINT flags) {
  return ShowMessageBox(GetActiveWindow(), text, caption, flags);
}

void ShowInfo(const std::string &text) { MsgBox(text, "信息", MB_OK | MB_ICONINFORMATION); }

} // namespace kestrin
