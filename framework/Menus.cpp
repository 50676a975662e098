// TPopupMenu: a system popup menu made for each showing and destroyed after.
#include "framework/Menus.h"

#include "framework/Exceptions.h"
#include "framework/Handles.h"

namespace kestrin {

void TPopupMenu::Popup(HWND owner, int x, int y) {
  TMenuHandle menu(CreatePopupMenu());
  if (menu.Get() == nullptr)
    OutOfMemoryError();
  for (size_t i = 0; i < items_.size(); ++i)
    AppendMenuA(menu.Get(), MF_STRING, i + 1, items_[i]->Caption.c_str());
  const UINT_PTR chosen = static_cast<UINT_PTR>(TrackPopupMenu(
      menu.Get(), TPM_LEFTALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD, x, y, 0, owner, nullptr));
  if (chosen >= 1 && chosen <= items_.size())
    items_[chosen - 1]->Click();
}

} // namespace kestrin
