// The multi-line text control of a form: an edit control whose settings
// (colour, read-only, scroll bars, word wrap, context menu) are kept by the
// object, with whole-text access, select all, copy and save.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "framework/Classes.h"
#include "framework/Forms.h"
#include "framework/Menus.h"
#include "framework/Messages.h"

namespace kestrin {

class TMemo : public TWinControl, private TSubclassTarget {
public:
  explicit TMemo(TForm &parent) : TWinControl(parent) {}
  ~TMemo() override;

  // The whole text, lines separated by CR LF.
  std::string Text() const;
  // Replaces the text; creates the window (and its form's) first.
  void SetText(const std::string &text);
  // Replaces the lines by a copy of Lines: every line followed by CR LF.
  void SetLines(const TStringList &lines) { SetText(lines.Text()); }
  void SelectAll();
  // Copies the selection to the clipboard as text.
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

  std::string text_; // the text while no window holds it
  bool subclassed_ = false;
  struct TBrushDeleter {
    void operator()(HBRUSH brush) const { DeleteObject(brush); }
  };
  std::unique_ptr<std::remove_pointer<HBRUSH>::type, TBrushDeleter> brush_;
};

} // namespace kestrin
