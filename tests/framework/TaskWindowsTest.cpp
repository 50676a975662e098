// TTaskWindowList: which of the thread's windows are disabled, and that
// exactly those come back enabled.
#include "framework/TaskWindows.h"

#include <gtest/gtest.h>

#include "support/framework/UiWatcher.h"

using namespace kestrin;
using kestrin_test::TestWindow;

TEST(TaskWindows, DisablesOnlyVisibleEnabledWindowsAndEnablesExactlyThose) {
  TestWindow plain("plain", 0, 0, 100, 100);
  TestWindow excepted("excepted", 0, 0, 100, 100);
  TestWindow hidden("hidden", 0, 0, 100, 100);
  ShowWindow(hidden.Handle(), SW_HIDE);
  TestWindow disabledBefore("disabled before", 0, 0, 100, 100);
  EnableWindow(disabledBefore.Handle(), FALSE);
  // A child of a window that does get disabled; its own enabled flag must stay untouched.
  HWND child = plain.AddEdit(0, 0, 50, 20);
  {
    // The constructor disables and the end of this scope enables again, so the checks inside see
    // the disabled state and those after it the restored one.
    TTaskWindowList list(excepted.Handle());
    EXPECT_FALSE(IsWindowEnabled(plain.Handle()));
    EXPECT_TRUE(IsWindowEnabled(excepted.Handle()));
    EXPECT_TRUE(IsWindowEnabled(hidden.Handle()));
    EXPECT_TRUE(IsWindowEnabled(child)) << "child windows are not the list's business";
    // Only "plain" qualifies: the others are excepted, hidden or already disabled.
    EXPECT_EQ(list.Windows().size(), 1u);
  }
  EXPECT_TRUE(IsWindowEnabled(plain.Handle()));
  EXPECT_FALSE(IsWindowEnabled(disabledBefore.Handle())) << "was disabled by someone else";
}

TEST(TaskWindows, EnableOnceAndToleratesDestroyedWindows) {
  TestWindow kept("kept", 0, 0, 100, 100);
  auto gone = std::make_unique<TestWindow>("gone", 0, 0, 100, 100);
  // With no window excepted, both "kept" and "gone" are disabled and remembered.
  TTaskWindowList list;
  EXPECT_FALSE(IsWindowEnabled(kept.Handle()));
  // The list now holds the handle of a destroyed window; Enable has to get past it and still reach
  // "kept".
  gone.reset();
  list.Enable();
  EXPECT_TRUE(IsWindowEnabled(kept.Handle()));
  // A second Enable (the destructor's) must not undo someone else's disabling.
  EnableWindow(kept.Handle(), FALSE);
  // The first Enable must have emptied the list's claim on "kept"; otherwise this call would
  // enable a window that someone else has disabled since.
  list.Enable();
  EXPECT_FALSE(IsWindowEnabled(kept.Handle()));
  EnableWindow(kept.Handle(), TRUE);
}
