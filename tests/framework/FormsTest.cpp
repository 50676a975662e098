// The modal form base, the error box of window procedures, the screen
// cursor and subclassing, driven under a display by a watcher thread.
#include "framework/Forms.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/Exceptions.h"
#include "support/framework/UiWatcher.h"

using namespace kestrin;
using namespace kestrin_test;

namespace {

const UINT kThrowMessage = WM_APP + 1;

class TestForm : public TForm {
public:
  TestForm() : TForm(nullptr) {
    Caption = "test form";
    ClientWidth = 200;
    ClientHeight = 100;
  }
  // Read only in CreateParams, so a new value has no effect until the window is created or
  // recreated.
  HWND Owner = nullptr;

protected:
  // The base class fills the parameters first; the owner and class name set afterwards replace its
  // choices. The watchers find the form by this class name.
  void CreateParams(TCreateParams &params) override {
    TForm::CreateParams(params);
    params.WndParent = Owner;
    params.WinClassName = "KestrinTestForm";
  }
  void WndProc(TMessage &message) override {
    if (message.Msg == kThrowMessage)
      throw Exception("出错了 in a handler");
    TForm::WndProc(message);
  }
};

// Counts the messages a host window receives.
class CountingTarget : public TSubclassTarget {
public:
  // Passes each message on, counted or not, so that further targets and the window's own procedure
  // still get it and supply the result.
  void SubclassWndProc(HWND wnd, TMessage &message) override {
    if (message.Msg == WM_APP + 2)
      ++count;
    message.Result = CallPreviousWndProc(wnd, message);
  }
  void SubclassRemoved() override { removed = true; }
  int count = 0;
  bool removed = false;
};

} // namespace

TEST(Form, ModalDisplayDisablesTheThreadsWindowsDispatchesTheirMessagesAndRestores) {
  TestWindow host("host", 50, 50, 300, 200);
  SetActiveWindow(host.Handle());
  CountingTarget counter;
  ASSERT_TRUE(InstallSubclass(host.Handle(), counter));
  TestForm form;
  HWND formWnd = form.Handle();
  bool hostDisabled = false;
  // ShowModal blocks this thread until the form closes, so the checks made during the display and
  // the closing itself have to come from the watcher.
  UiWatcher watcher([&](UiWatcher &w) {
    HWND shown = w.WaitForWindow("KestrinTestForm", "test form");
    if (shown == nullptr)
      return;
    hostDisabled = !IsWindowEnabled(host.Handle());
    // Posted, not sent: it is counted only if the modal loop also dispatches messages for windows
    // other than the form. Being disabled stops the host's mouse and keyboard input, not posted
    // messages.
    PostMessageA(host.Handle(), WM_APP + 2, 0, 0);
    w.WaitUntil([&] { return counter.count == 1; }, "the host's message");
    PostMessageA(shown, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(form.ShowModal(), mrCancel);
  watcher.Finish();
  EXPECT_TRUE(hostDisabled);
  EXPECT_EQ(counter.count, 1);
  EXPECT_TRUE(IsWindowEnabled(host.Handle()));
  EXPECT_FALSE(IsWindowVisible(formWnd));
  EXPECT_EQ(GetActiveWindow(), host.Handle());
  // The counter is declared after the host and so destroyed before it; left installed, it would
  // still be a target when the host's window goes.
  RemoveSubclass(host.Handle(), counter);
}

TEST(Form, QuitMessageEndsTheModalDisplayAndStaysForTheHostsLoop) {
  TestWindow host("host", 50, 50, 300, 200);
  TestForm form;
  form.Handle();
  UiWatcher watcher([&](UiWatcher &w) {
    if (w.WaitForWindow("KestrinTestForm", "test form") != nullptr)
      PostThreadMessageA(w.WatchedThread(), WM_QUIT, 7, 0);
  });
  EXPECT_EQ(form.ShowModal(), mrCancel);
  watcher.Finish();
  EXPECT_TRUE(IsWindowEnabled(host.Handle()));
  MSG msg;
  // The modal loop has to take the quit message to end, yet it must be in the queue again
  // afterwards, with its exit code 7, or the host's loop would never finish.
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 7u);
}

TEST(Form, RecreateWndAppliesANewOwner) {
  TestWindow first("first", 0, 0, 100, 100);
  TestWindow second("second", 0, 0, 100, 100);
  TestForm form;
  form.Owner = first.Handle();
  HWND before = form.Handle();
  EXPECT_EQ(GetWindow(before, GW_OWNER), first.Handle());
  form.Owner = second.Handle();
  form.RecreateWnd();
  // Recreating destroys the old window, so handles fetched earlier are dead and Handle() must be
  // asked again.
  EXPECT_FALSE(IsWindow(before));
  EXPECT_EQ(GetWindow(form.Handle(), GW_OWNER), second.Handle());
  RECT client{};
  GetClientRect(form.Handle(), &client);
  EXPECT_EQ(client.right, ScaleToDpi(200));
  EXPECT_EQ(client.bottom, ScaleToDpi(100));
}

TEST(Form, AnErrorInAWindowProcedureIsShownInABoxAndTheFormCarriesOn) {
  TestForm form;
  std::string boxText;
  UiWatcher watcher([&](UiWatcher &w) {
    HWND shown = w.WaitForWindow("KestrinTestForm", "test form");
    if (shown == nullptr)
      return;
    // Posting makes the exception start in the form's window procedure on the form's own thread,
    // under the modal loop, rather than in the watcher.
    PostMessageA(shown, kThrowMessage, 0, 0);
    HWND box = w.WaitForWindow("#32770", "Kestrin");
    if (box == nullptr)
      return;
    boxText = DialogItemText(box, 0xFFFF);
    PressButton(box, IDOK);
    // Only once the box has gone does the form's visibility show that it outlived the error.
    w.WaitUntil([&] { return !IsWindow(box); }, "the error box to close");
    EXPECT_TRUE(IsWindowVisible(shown)) << "the form stays open";
    PostMessageA(shown, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(form.ShowModal(), mrCancel);
  watcher.Finish();
  EXPECT_EQ(boxText, "出错了 in a handler");
}

TEST(Application, HandleExceptionTellsEveryKindOfError) {
  struct Case {
    // A function that throws, since the cases share no type; the int 42 stands for whatever is not
    // an exception class.
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {[] { throw EOutOfMemory(); }, "Out of memory"},
      {[] { throw std::bad_alloc(); }, "Out of memory"},
      {[] { throw std::runtime_error("runtime"); }, "runtime"},
      {[] { throw 42; }, "Unknown error"},
  };
  for (const Case &c : cases) {
    std::string boxText;
    // Started before the raise, because the error box holds this thread until the watcher presses
    // OK.
    UiWatcher watcher([&](UiWatcher &w) {
      HWND box = w.WaitForWindow("#32770", "Kestrin");
      if (box == nullptr)
        return;
      boxText = DialogItemText(box, 0xFFFF);
      PressButton(box, IDOK);
    });
    try {
      c.raise();
    } catch (...) {
      // HandleException gets no argument and must find the exception being handled itself, so it
      // is called inside the catch block.
      Application().HandleException();
    }
    watcher.Finish();
    EXPECT_EQ(boxText, c.text);
  }
}

TEST(Screen, BusyCursorShowsTheHourglassOverTheLibrarysFormsUntilReset) {
  TestForm form;
  HWND wnd = form.Handle();
  Screen().SetCursor(crHourGlass);
  EXPECT_EQ(Screen().Cursor(), crHourGlass);
  EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_WAIT));
  // Clears the cursor so that the hourglass seen next can only come from the form's answer to
  // WM_SETCURSOR. TRUE reports the message as handled.
  SetCursor(nullptr);
  EXPECT_EQ(SendMessageA(wnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(wnd),
                         MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)),
            TRUE);
  EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_WAIT));
  Screen().SetCursor(crDefault);
  EXPECT_EQ(Screen().Cursor(), crDefault);
  SendMessageA(wnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(wnd),
               MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_ARROW));
  EXPECT_THROW(Screen().SetCursor(-3), EAssertionFailed);
}

TEST(Subclass, TargetsChainOnOneWindowComeOffInAnyOrderAndGoWithTheWindow) {
  // Held by pointer so that the window can be destroyed in mid-test while both targets still
  // exist.
  auto host = std::make_unique<TestWindow>("host", 0, 0, 100, 100);
  HWND wnd = host->Handle();
  CountingTarget first, second;
  ASSERT_TRUE(InstallSubclass(wnd, first));
  ASSERT_TRUE(InstallSubclass(wnd, second));
  SendMessageA(wnd, WM_APP + 2, 0, 0);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 1);
  // The target installed earlier leaves while the later one stays. The next message must bypass
  // the first, which keeps its count of 1, and still reach the second, which goes to 2.
  RemoveSubclass(wnd, first);
  SendMessageA(wnd, WM_APP + 2, 0, 0);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 2);
  RemoveSubclass(wnd, first); // again: nothing happens
  host.reset();
  // SubclassRemoved is the notice that the window went away with the target still installed; a
  // target taken off by RemoveSubclass gets none.
  EXPECT_TRUE(second.removed);
  EXPECT_FALSE(first.removed);
  EXPECT_FALSE(InstallSubclass(nullptr, first));
}
