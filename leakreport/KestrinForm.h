// TKestrinForm: the library's result window. It shows the report lines in a
// read-only text area (pale yellow, no word wrap, both scroll bars) and
// offers, in that area's context menu, copying the whole report to the
// clipboard and saving it as a GBK text file with CR LF line ends. It is
// shown modally, owned by a host window, and has no buttons: the title bar
// and system menu close it.
#pragma once

#include <windows.h>

#include "framework/Classes.h"
#include "framework/Dialogs.h"
#include "framework/Forms.h"
#include "framework/Menus.h"
#include "framework/StdCtrls.h"

namespace kestrin {

class TKestrinForm : public TForm {
public:
  // The window object with its settings; the window itself is made when
  // first needed (filling InfoMemo does it).
  TKestrinForm();
  ~TKestrinForm() override { DestroyHandle(); }

  // The host window that owns this window (0: no owner). If the window
  // exists already it is re-created, so that the new owner takes effect.
  void SetOwnerWnd(HWND wnd);
  HWND OwnerWnd() const { return ownerWnd_; }

  // Selects all of InfoMemo's text and copies it to the clipboard as text;
  // the selection stays on all the text.
  void CopyMenuItemClick(TMenuItem &sender);
  // Asks for a file with SaveDialog; unless cancelled, writes InfoMemo's
  // text to it (created or replaced). Errors pass on to the caller (the
  // menu's window procedure shows them and the window stays open).
  void SaveMenuItemClick(TMenuItem &sender);

  TMemo InfoMemo;
  TSaveDialog SaveDialog;
  TPopupMenu PopupMenu;
  TMenuItem SaveMenuItem;
  TMenuItem CopyMenuItem;

protected:
  void CreateParams(TCreateParams &params) override;
  void WndProc(TMessage &message) override;

private:
  HWND ownerWnd_ = nullptr;
};

// Shows Lines in a TKestrinForm owned by OwnerWnd and returns when the user
// has closed it; the window is freed on every path.
void ShowReport(const TStringList &lines, HWND ownerWnd);

} // namespace kestrin
