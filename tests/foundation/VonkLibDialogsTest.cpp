// VonkLib's message box: centring over the owner (synthetic position changes
// and real boxes), the disabled windows, focus and activation given back.
#include "foundation/VonkLibDialogs.h"

#include <gtest/gtest.h>

#include <atomic>

#include "framework/Exceptions.h"
#include "framework/ModalLoops.h"
#include "support/framework/UiWatcher.h"

using namespace kestrin;
using namespace kestrin_test;

namespace {

RECT WindowRect(HWND wnd) {
  RECT rect{};
  GetWindowRect(wnd, &rect);
  return rect;
}

// Sends Owner the position change a box opening over it would cause.
void SendPositionChanging(HWND owner, HWND about, UINT flags) {
  WINDOWPOS pos{};
  pos.hwnd = about;
  pos.flags = flags;
  SendMessageA(owner, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
}

// Counts what reaches the owner's original procedure.
class Counter : public TWndProcHacker {
public:
  using TWndProcHacker::TWndProcHacker;
  void WndProc(TMessage &message) override {
    ++seen;
    TWndProcHacker::WndProc(message);
  }
  int seen = 0;
};

} // namespace

TEST(CenterOverOwner, CentresTheActiveWindowOnlyAtTheOwnersFirstOpeningChange) {
  struct Case {
    const char *name;
    int ownerX, ownerY;
    int dialogWidth;
    bool aboutOwner;
    UINT flags;
    bool dialogActive;
    POINT expected; // where the 200 x 100 window ends
    bool unhooked;
  } cases[] = {
      {"centred", 100, 100, 200, true, 0x13, true, {200, 200}, true},
      {"partly off the screen", -300, -250, 200, true, 0x13, true, {-200, -150}, true},
      // (-301 + 99 - 201) / 2 is -201.5: -201, not -202.
      {"odd sums round toward zero", -301, -251, 201, true, 0x13, true, {-201, -151}, true},
      {"other flags: unhooked, not moved", 100, 100, 200, true, 0x17, true, {600, 500}, true},
      {"another window's change: ignored", 100, 100, 200, false, 0x13, true, {600, 500}, false},
      {"owner itself active: not moved", 100, 100, 200, true, 0x13, false, {600, 500}, true},
  };
  // One pair of windows for all cases (each window's end costs time under Wine).
  TestWindow owner("owner", 0, 0, 400, 300);
  TestWindow dialog("dialog", 0, 0, 200, 100, owner.Handle());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetWindowPos(owner.Handle(), nullptr, c.ownerX, c.ownerY, 400, 300, SWP_NOZORDER);
    SetWindowPos(dialog.Handle(), nullptr, 600, 500, c.dialogWidth, 100, SWP_NOZORDER);
    SetActiveWindow(c.dialogActive ? dialog.Handle() : owner.Handle());
    TShowDialogClass hook(owner.Handle());
    ASSERT_TRUE(hook.Hooked());
    SendPositionChanging(owner.Handle(), c.aboutOwner ? owner.Handle() : dialog.Handle(), c.flags);
    const RECT rect = WindowRect(dialog.Handle());
    EXPECT_EQ(rect.left, c.expected.x);
    EXPECT_EQ(rect.top, c.expected.y);
    EXPECT_EQ(rect.right - rect.left, c.dialogWidth);
    EXPECT_EQ(rect.bottom - rect.top, 100);
    EXPECT_EQ(hook.Hooked(), !c.unhooked);
    if (c.dialogActive && c.expected.x != 600) {
      EXPECT_EQ(GetActiveWindow(), dialog.Handle());
    }
  }
}

TEST(WndProcHacker, PassesEveryMessageOnAndUnhooksOnceOrWithItsWindow) {
  auto owner = std::make_unique<TestWindow>("owner", 0, 0, 100, 100);
  HWND wnd = owner->Handle();
  Counter counter(wnd);
  EXPECT_TRUE(counter.Hooked());
  SetWindowTextA(wnd, "renamed");
  EXPECT_GT(counter.seen, 0);
  char text[32] = {};
  GetWindowTextA(wnd, text, sizeof text);
  EXPECT_STREQ(text, "renamed") << "the old procedure handled the message";
  counter.Unhook();
  counter.Unhook();
  const int seen = counter.seen;
  SetWindowTextA(wnd, "again");
  EXPECT_EQ(counter.seen, seen);
  counter.Hook();
  owner.reset();
  EXPECT_FALSE(counter.Hooked()) << "the window's end unhooks";
  Counter none(nullptr);
  EXPECT_FALSE(none.Hooked());
}

namespace {

// An active owner window whose edit control has the focus, and another
// window of the thread.
struct OwnerAndOther {
  TestWindow owner{"owner", 100, 100, 400, 300};
  TestWindow other{"other", 600, 100, 200, 200};
  HWND edit = owner.AddEdit(10, 10, 100, 20);
  OwnerAndOther() {
    SetActiveWindow(owner.Handle());
    SetFocus(edit);
  }
};

} // namespace

// The box is owned by the active window and gives focus back. (Where it
// opens is the system's business unless the owner sees the position change
// of the centring test above; Wine 8 sends the owner none.)
TEST(ShowInfo, ShowsTheBoxOverTheActiveWindowAndGivesFocusBack) {
  OwnerAndOther windows;
  TestWindow &owner = windows.owner;
  TestWindow &other = windows.other;
  HWND edit = windows.edit;
  std::string caption, text;
  bool ownerDisabled = false, otherDisabled = false;
  HWND boxOwner = nullptr;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND found = w.WaitForWindow("#32770", nullptr);
    if (found == nullptr)
      return;
    Sleep(100); // let the box settle where it opens
    caption = WindowText(found);
    text = DialogItemText(found, 0xFFFF);
    boxOwner = GetWindow(found, GW_OWNER);
    ownerDisabled = !IsWindowEnabled(owner.Handle());
    otherDisabled = !IsWindowEnabled(other.Handle());
    PressButton(found, IDOK);
  });
  ShowInfo("内存使用正常！");
  watcher.Finish();
  EXPECT_EQ(caption, "信息");
  EXPECT_EQ(text, "内存使用正常！");
  EXPECT_TRUE(ownerDisabled);
  EXPECT_TRUE(otherDisabled);
  EXPECT_TRUE(IsWindowEnabled(owner.Handle()));
  EXPECT_TRUE(IsWindowEnabled(other.Handle()));
  EXPECT_EQ(boxOwner, owner.Handle());
  EXPECT_EQ(GetActiveWindow(), owner.Handle());
  EXPECT_EQ(GetFocus(), edit);
}

TEST(ShowMessageBox, ReturnsTheAnswerAndGivesFocusBackOnlyInsideTheOwner) {
  TestWindow owner("owner", 100, 100, 400, 300);
  TestWindow other("other", 600, 100, 200, 200);
  HWND otherEdit = other.AddEdit(10, 10, 100, 20);
  SetActiveWindow(other.Handle());
  SetFocus(otherEdit);
  UiWatcher watcher([&](UiWatcher &w) {
    HWND found = w.WaitForWindow("#32770", "问题");
    if (found != nullptr)
      PressButton(found, IDNO);
  });
  const int answer = ShowMessageBox(owner.Handle(), "继续吗？", "问题", MB_YESNO);
  watcher.Finish();
  EXPECT_EQ(answer, IDNO);
  EXPECT_NE(GetFocus(), otherEdit) << "focus outside the owner is not given back";
  EXPECT_TRUE(IsWindowEnabled(other.Handle()));
}

TEST(ShowMessageBox, EnablesTheWindowsAgainWhenTheBoxCannotBeShown) {
  TestWindow other("other", 600, 100, 200, 200);
  HWND gone;
  {
    TestWindow owner("gone", 0, 0, 100, 100);
    gone = owner.Handle();
  }
  EXPECT_LE(ShowMessageBox(gone, "text", "caption", MB_OK), 0) << "no button was pressed";
  EXPECT_TRUE(IsWindowEnabled(other.Handle()));
}

namespace {

HHOOK WINAPI RefuseHook(int, HOOKPROC, HINSTANCE, DWORD) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// The system refuses every message filter hook while it lives.
class RefusedHooks {
public:
  RefusedHooks() : saved_(modal_loops::setHook) { modal_loops::setHook = &RefuseHook; }
  ~RefusedHooks() { modal_loops::setHook = saved_; }
  RefusedHooks(const RefusedHooks &) = delete;
  RefusedHooks &operator=(const RefusedHooks &) = delete;

private:
  modal_loops::TSetHook saved_;
};

} // namespace

// Without its hook the box's loop could not keep a host's exception out of
// the system's loop: the box is not shown, the call raises the library's
// error, and the windows, activation and focus are as they were.
TEST(ShowMessageBox, RaisesBeforeTheBoxWhenItsLoopCannotBeGuarded) {
  OwnerAndOther windows;
  TestWindow &owner = windows.owner;
  TestWindow &other = windows.other;
  HWND edit = windows.edit;
  std::atomic<bool> returned{false};
  bool shown = false;
  UiWatcher watcher([&](UiWatcher &w) {
    w.WaitUntil([&] { return returned || FindWindowA("#32770", "caption") != nullptr; },
                "the call to return or its box to open");
    if (HWND found = FindWindowA("#32770", "caption")) {
      shown = true;
      PressButton(found, IDOK);
    }
  });
  std::string error;
  {
    RefusedHooks refused;
    try {
      ShowMessageBox(owner.Handle(), "text", "caption", MB_OK);
    } catch (const Exception &e) {
      error = e.what();
    }
  }
  returned = true;
  watcher.Finish();
  EXPECT_EQ(error, kMessageFilterHookError);
  EXPECT_FALSE(shown);
  EXPECT_TRUE(IsWindowEnabled(owner.Handle()));
  EXPECT_TRUE(IsWindowEnabled(other.Handle()));
  EXPECT_EQ(GetActiveWindow(), owner.Handle());
  EXPECT_EQ(GetFocus(), edit);
  // The next box, with the hook, is shown as ever.
  UiWatcher next([&](UiWatcher &w) {
    if (HWND found = w.WaitForWindow("#32770", "caption"))
      PressButton(found, IDOK);
  });
  EXPECT_EQ(ShowMessageBox(owner.Handle(), "text", "caption", MB_OK), IDOK);
  next.Finish();
}
