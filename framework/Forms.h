// The library's window framework: the application object (dispatching the
// calling thread's pending messages, showing errors raised inside window
// procedures), the screen object (the busy cursor), and the modal form base
// from which the library's windows derive.
#pragma once

#include <windows.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "framework/Component.h"
#include "framework/Handles.h"
#include "framework/Messages.h"

namespace kestrin {

// ProcessMessages without its guard: for a caller that guards it itself.
void DispatchPendingMessages();

class TApplication {
public:
  // Dispatches every message waiting in the calling thread's queue, then
  // returns. A WM_QUIT taken from the queue is posted again (PostQuitMessage
  // with its exit code) and ends the dispatch, so the host's loop still sees it.
  // A structured exception leaving a window procedure raises EHostException.
  void ProcessMessages();
  // Text direction of the library's windows: always left to right.
  bool UseRightToLeftReading() const { return false; }
  // The caption of the library's error boxes.
  const char *Title() const { return "Kestrin"; }
  // The default handling of an error raised in a window procedure or an event
  // handler: its text in a message box over the active window. Call it inside
  // a catch block (or with the error); it never raises.
  void HandleException(std::exception_ptr error = std::current_exception()) noexcept;
  // Shows Text in the error box (OK button, stop icon) and returns when closed.
  void ShowException(const std::string &text) noexcept;
};

// The library's one application object.
TApplication &Application();

// Screen cursors of the library: the system's default and the hourglass.
enum : int { crDefault = 0, crHourGlass = -11 };

class TScreen {
public:
  // crDefault lets every window show its own cursor again; crHourGlass shows
  // the hourglass at once and over every window of the library until reset.
  void SetCursor(int cursor);
  int Cursor() const { return cursor_; }

private:
  int cursor_ = crDefault;
};

// The library's one screen object.
TScreen &Screen();

// Scales a length designed at 96 pixels per inch to the system's dpi.
int ScaleToDpi(int length96);

// What CreateParams fills in before a form's window is created.
struct TCreateParams {
  std::string Caption;
  DWORD Style = 0;
  DWORD ExStyle = 0;
  int X = CW_USEDEFAULT;
  int Y = CW_USEDEFAULT;
  int Width = CW_USEDEFAULT;
  int Height = CW_USEDEFAULT;
  // The owner of the top-level window; 0 is the framework's default: no owner.
  HWND WndParent = nullptr;
  std::string WinClassName;
};

class TForm;

// A child window that lives on a form: created with the form's window,
// destroyed with it, and kept (settings and text) across a re-creation.
class TWinControl {
public:
  explicit TWinControl(TForm &parent);
  virtual ~TWinControl();
  TWinControl(const TWinControl &) = delete;
  TWinControl &operator=(const TWinControl &) = delete;

  TForm &Parent() const { return parent_; }
  HWND Handle() const { return handle_; }
  bool HandleAllocated() const { return handle_ != nullptr; }
  // Makes the window exist: creates the parent form's window when needed.
  HWND HandleNeeded();
  // Fill the whole client area of the form inside its border width.
  bool AlignClient = false;

protected:
  friend class TForm;
  // Creates the child window under Parent; the form calls it.
  virtual void CreateHandle(HWND parent, HFONT font) = 0;
  // Called before the window goes with its form: keep what must survive.
  virtual void DestroyingHandle() {}
  // Reflected WM_CTLCOLOR* of this control: true with Brush to paint it.
  virtual bool CtlColor(HDC dc, HBRUSH &brush) {
    (void)dc;
    (void)brush;
    return false;
  }
  void SetHandle(HWND handle) { handle_ = handle; }

private:
  TForm &parent_;
  HWND handle_ = nullptr;
};

// Modal results of a form.
enum : int { mrNone = 0, mrCancel = 2 };

// A top-level window of the library, shown modally. The window is created on
// first need (Handle) from CreateParams, destroyed with the object, and may
// be re-created (RecreateWnd) so that changed creation parameters apply.
class TForm : public TComponent {
public:
  explicit TForm(TComponent *owner);
  ~TForm() override;

  // The window; creates it (and its controls) when it does not exist yet.
  HWND Handle();
  bool HandleAllocated() const { return handle_ != nullptr; }
  // Destroys the window and creates it again, if it exists.
  void RecreateWnd();
  // Shows the window and runs the calling thread's message loop until the
  // window is closed (title bar, system menu, WM_CLOSE or Close). Meanwhile
  // the thread's other visible windows are disabled; they are enabled again
  // and the previously active window reactivated on every path. A WM_QUIT
  // ends the display with mrCancel and is posted again for the host's loop.
  int ShowModal();
  // Ends a modal display with mrCancel.
  void Close() { modalResult_ = mrCancel; }
  int ModalResult() const { return modalResult_; }
  // The form's font (also its controls'); made when first needed.
  HFONT Font();

  // The form's settings, as its description gives them; set them before the
  // window exists (or call RecreateWnd).
  std::string Caption;
  int ClientWidth = 0; // at 96 dpi; 0 leaves the size to the system
  int ClientHeight = 0;
  int BorderWidth = 0; // pixels between the client edge and aligned controls
  bool BorderIconMinimize = true;
  bool BorderIconMaximize = true;
  bool PositionDesktopCenter = false;
  std::string FontName = "MS Sans Serif";
  int FontHeight = 11; // pixels at 96 dpi
  BYTE FontCharset = DEFAULT_CHARSET;
  // The window's icon resource in the module that holds this code; 0: none.
  const char *IconResource = nullptr;

protected:
  friend class TWinControl;
  // The framework's creation parameters from the settings; override to
  // change them, calling this first.
  virtual void CreateParams(TCreateParams &params);
  // The form's messages; whatever an override does not handle goes here.
  virtual void WndProc(TMessage &message);
  // The area of the controls that fill the client area.
  RECT AlignRect() const;
  // Destroys the window now, controls' state kept. A form whose controls
  // are members calls it in its destructor, so that no message reaches the
  // form while its members are being destroyed.
  void DestroyHandle() noexcept;

private:
  static LRESULT CALLBACK FormWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void CreateHandle();
  void AlignControls();
  void SetIcons();

  HWND handle_ = nullptr;
  std::string className_;
  int modalResult_ = mrNone;
  bool modal_ = false;
  std::vector<TWinControl *> controls_;
  TGdiObject<HFONT> font_{nullptr};
};

} // namespace kestrin
