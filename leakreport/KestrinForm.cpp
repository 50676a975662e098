// TKestrinForm: the settings of the result window, its owner, and its two
// commands.
#include "leakreport/KestrinForm.h"

#include <commdlg.h>

namespace kestrin {

namespace {
// The text area's colour: red 255, green 255, blue 238.
const COLORREF kInfoMemoColor = 0x00EEFFFF;
} // namespace

TKestrinForm::TKestrinForm()
    : TForm(nullptr), InfoMemo(*this), SaveMenuItem("保存(&S)"), CopyMenuItem("复制(&C)") {
  Caption = "内存检测结果";
  ClientWidth = 465;
  ClientHeight = 318;
  BorderWidth = 1;
  BorderIconMinimize = false;
  BorderIconMaximize = false;
  PositionDesktopCenter = true;
  FontName = "宋体";
  FontHeight = 12;
  FontCharset = GB2312_CHARSET;
  IconResource = "KESTRINFORM";

  InfoMemo.AlignClient = true;
  InfoMemo.Color = kInfoMemoColor;
  InfoMemo.ReadOnly = true;
  InfoMemo.ScrollBarsBoth = true;
  InfoMemo.WordWrap = false;
  InfoMemo.TabOrder = 0;
  InfoMemo.PopupMenu = &PopupMenu;

  SaveDialog.Title = "导出文本";
  SaveDialog.Filter = "文本文件(*.TXT)|*.TXT";
  SaveDialog.DefaultExt = "TXT";
  // SaveMenuItemClick writes without asking, so the question about replacing an existing file
  // comes only from OFN_OVERWRITEPROMPT here.
  SaveDialog.Options = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_SHAREAWARE |
                       OFN_ENABLESIZING;

  PopupMenu.Add(CopyMenuItem);
  PopupMenu.Add(SaveMenuItem);
  // Both handlers capture this, so the form must stay at one address for as long as its menu items
  // can be clicked.
  CopyMenuItem.OnClick = [this](TMenuItem &sender) { CopyMenuItemClick(sender); };
  SaveMenuItem.OnClick = [this](TMenuItem &sender) { SaveMenuItemClick(sender); };
}

// The owner takes effect only in CreateParams: before the window exists storing it is enough,
// afterwards the window must be made again.
void TKestrinForm::SetOwnerWnd(HWND wnd) {
  ownerWnd_ = wnd;
  if (HandleAllocated())
    RecreateWnd();
}

void TKestrinForm::CreateParams(TCreateParams &params) {
  TForm::CreateParams(params);
  params.WinClassName = "TKestrinForm";
  // With a null owner the parent chosen by TForm stands.
  if (ownerWnd_ != nullptr)
    params.WndParent = ownerWnd_;
}

// Hands the keyboard focus on to the text area; until that has a handle, the message takes the
// base class's path.
void TKestrinForm::WndProc(TMessage &message) {
  if (message.Msg == WM_SETFOCUS && InfoMemo.HandleAllocated()) {
    SetFocus(InfoMemo.Handle());
    message.Result = 0;
    return;
  }
  TForm::WndProc(message);
}

void TKestrinForm::CopyMenuItemClick(TMenuItem &) {
  // Selecting everything first makes the copy the whole report, whatever the user had marked.
  InfoMemo.SelectAll();
  InfoMemo.CopyToClipboard();
}

void TKestrinForm::SaveMenuItemClick(TMenuItem &) {
  if (SaveDialog.Execute(Handle()))
    InfoMemo.SaveToFile(SaveDialog.FileName);
}

void ShowReport(const TStringList &lines, HWND ownerWnd) {
  TKestrinForm form;
  // Set before the later steps, so that a window they create already has its owner.
  form.SetOwnerWnd(ownerWnd);
  form.InfoMemo.SetLines(lines);
  form.ShowModal();
}

} // namespace kestrin
