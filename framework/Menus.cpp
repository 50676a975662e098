// TPopupMenu: a system popup menu made for each showing and destroyed after.
#include "framework/Menus.h"

#include "framework/Exceptions.h"
#include "framework/Handles.h"
#include "framework/HostCall.h"
#include "framework/ModalLoops.h"

namespace kestrin {

void TPopupMenu::Popup(HWND owner, int x, int y) {
  TMenuHandle menu(CreatePopupMenu());
  if (menu.Get() == nullptr)
    OutOfMemoryError();
  for (size_t i = 0; i < items_.size(); ++i)
    AppendMenuA(menu.Get(), MF_STRING, i + 1, items_[i]->Caption.c_str());
  // The menu's loop dispatches the thread's messages, the host's among them:
  // through the loop guard, or (a sent message) under CallHost.
  TModalLoopGuard loop(TModalLoop::Menu);
  UINT_PTR chosen = 0;
  try {
    chosen = static_cast<UINT_PTR>(CallHost([&] {
      return TrackPopupMenu(menu.Get(), TPM_LEFTALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD, x, y, 0,
                            owner, nullptr);
    }));
  } catch (const EHostException &) {
    // The loop was left from inside: the thread's menu mode ends here.
    EndMenu();
    throw;
  }
  loop.RaiseCaught();
  if (chosen >= 1 && chosen <= items_.size())
    items_[chosen - 1]->Click();
}

} // namespace kestrin
