// Context menus: items with a caption and a click handler, and the popup
// menu that shows them and runs the chosen item's handler.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrin {

class TMenuItem {
public:
  explicit TMenuItem(std::string caption = std::string()) : Caption(std::move(caption)) {}
  // Runs OnClick with this item as the sender, if there is one.
  void Click() {
    if (OnClick)
      OnClick(*this);
  }

  std::string Caption; // "&" marks the access key
  std::function<void(TMenuItem &sender)> OnClick;
};

class TPopupMenu {
public:
  // Appends Item; the menu keeps a reference, the caller keeps the item.
  void Add(TMenuItem &item) { items_.push_back(&item); }
  const std::vector<TMenuItem *> &Items() const { return items_; }
  // Shows the menu at the screen point for Owner and waits for a choice; the
  // chosen item's handler runs before Popup returns (its errors pass on).
  void Popup(HWND owner, int x, int y);

private:
  std::vector<TMenuItem *> items_;
};

} // namespace kestrin
