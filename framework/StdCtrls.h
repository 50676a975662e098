// The multi-line text control of a form: an edit control whose settings
// (colour, read-only, scroll bars, word wrap, context menu) are kept by the
// object, with whole-text access, select all, copy and save.
//
// A window's text ends at its first NUL byte, and CR, LF and the other bytes
// below 0x20 break a line or draw as nothing, so the memo holds and shows
// each of them (TAB aside) as kControlStandIn: one text line per line it is
// given, every line after the byte kept. A read-only memo keeps the bytes it
// was given and answers Text, the copy of its whole text and SaveToFile from
// them, not from the control's copy: the system holds that as UTF-16 and
// gives back changed bytes where the text is no valid sequence of the ANSI
// code page (a double-byte character cut in half, bytes no character has).
//
// A scroll thumb, dragged, scrolls to its line (or sideways to its character)
// however long the text (the system's thumb message holds only 16 bits of
// the position).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "framework/Classes.h"
#include "framework/Forms.h"
#include "framework/Handles.h"
#include "framework/Menus.h"
#include "framework/Messages.h"

namespace kestrin {

// What the memo shows, copies and saves for a byte below 0x20 other than TAB
// (and other than the CR LF that ends a line of a text given whole).
const char kControlStandIn = '.';

class TMemo : public TWinControl, private TSubclassTarget {
public:
  explicit TMemo(TForm &parent) : TWinControl(parent) {}
  ~TMemo() override;

  // The whole text, lines separated by CR LF (a read-only memo: the bytes it
  // was given, control bytes as kControlStandIn).
  std::string Text() const;
  // Replaces the text: each CR LF ends a line, every other byte below 0x20
  // but TAB becomes kControlStandIn. Creates the window (and its form's) first.
  void SetText(const std::string &text);
  // Replaces the lines by a copy of Lines: every line, each of its bytes
  // below 0x20 but TAB as kControlStandIn, followed by CR LF.
  void SetLines(const TStringList &lines);
  void SelectAll();
  // Copies the selection to the clipboard as text, as Ctrl+C does. The whole
  // text of a read-only memo goes there as Text()'s bytes (CF_TEXT; the
  // system makes the other text formats from it); an error is shown in the
  // library's error box (TApplication::HandleException).
  void CopyToClipboard();
  // Writes Text() to FileName (created or replaced), as SaveTextToFile.
  void SaveToFile(const std::string &fileName) const { SaveTextToFile(fileName, Text()); }

  // Settings; they take effect when the window is created.
  COLORREF Color = GetSysColor(COLOR_WINDOW);
  bool ReadOnly = false;
  bool ScrollBarsBoth = false;
  bool WordWrap = true;
  int TabOrder = 0;
  TPopupMenu *PopupMenu = nullptr;

protected:
  void CreateHandle(HWND parent, HFONT font) override;
  void DestroyingHandle() override;
  bool CtlColor(HDC dc, HBRUSH &brush) override;

private:
  void SubclassWndProc(HWND wnd, TMessage &message) override;
  void SubclassRemoved() override { subclassed_ = false; }
  // The control is read-only: text_ holds its text as given.
  bool HoldsItsText() const;
  bool WholeTextSelected() const;
  // Holds and shows Shown, a text whose only control bytes are TABs and
  // line-ending CR LFs.
  void ShowText(std::string shown);

  std::string text_; // the text while no window holds it, or a read-only one shows
  bool subclassed_ = false;
  TGdiObject<HBRUSH> brush_{nullptr};
};

} // namespace kestrin
