// TForm and TWinControl: the window class of a form (registered while one of
// its windows exists), its procedure, creation and re-creation, the child
// controls' life with the form's window, and the modal message loop.
#include <algorithm>

#include "framework/ActivationRestore.h"
#include "framework/Exceptions.h"
#include "framework/Forms.h"
#include "framework/HostCall.h"
#include "framework/TaskWindows.h"

namespace kestrin {

namespace {

// The module that holds this code (the library itself when linked into it):
// the instance of the window classes and the source of icon resources.
HINSTANCE CodeModule() {
  HMODULE module = nullptr;
  // The function's own address finds the module, and the unchanged reference count means there is
  // nothing to release.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&CodeModule), &module);
  return module;
}

} // namespace

TWinControl::TWinControl(TForm &parent) : parent_(parent) { parent_.controls_.push_back(this); }

TWinControl::~TWinControl() {
  // Off the list first, so that messages sent during DestroyWindow do not reach this
  // half-destroyed control through the form's loops.
  auto &controls = parent_.controls_;
  controls.erase(std::remove(controls.begin(), controls.end(), this), controls.end());
  if (handle_ != nullptr && IsWindow(handle_))
    DestroyWindow(handle_);
}

HWND TWinControl::HandleNeeded() {
  if (handle_ == nullptr)
    parent_.Handle();
  return handle_;
}

TForm::TForm(TComponent *owner) : TComponent(owner) {}

TForm::~TForm() { DestroyHandle(); }

HWND TForm::Handle() {
  if (handle_ == nullptr)
    CreateHandle();
  return handle_;
}

void TForm::RecreateWnd() {
  if (handle_ == nullptr)
    return;
  DestroyHandle();
  CreateHandle();
}

void TForm::CreateParams(TCreateParams &params) {
  params.Caption = Caption;
  params.Style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
  if (BorderIconMinimize)
    params.Style |= WS_MINIMIZEBOX;
  if (BorderIconMaximize)
    params.Style |= WS_MAXIMIZEBOX;
  params.ExStyle = WS_EX_WINDOWEDGE;
  // Without both client sizes the window keeps the system's default size and place, and centring
  // is skipped too.
  if (ClientWidth > 0 && ClientHeight > 0) {
    // The frame grows outwards from the client area, so left and top turn negative. At 120 dpi a
    // ClientWidth of 400 becomes 500; with 8 pixels of frame a side, the edges are -8 and 508, and
    // Width is 516.
    RECT frame{0, 0, ScaleToDpi(ClientWidth), ScaleToDpi(ClientHeight)};
    AdjustWindowRectEx(&frame, params.Style, FALSE, params.ExStyle);
    params.Width = frame.right - frame.left;
    params.Height = frame.bottom - frame.top;
    if (PositionDesktopCenter) {
      // The virtual screen's origin is negative when a monitor stands left of the primary one:
      // origin -1920, total width 3840 and window width 400 give X = -1920 + 1720 = -200.
      params.X = GetSystemMetrics(SM_XVIRTUALSCREEN) +
                 (GetSystemMetrics(SM_CXVIRTUALSCREEN) - params.Width) / 2;
      params.Y = GetSystemMetrics(SM_YVIRTUALSCREEN) +
                 (GetSystemMetrics(SM_CYVIRTUALSCREEN) - params.Height) / 2;
    }
  }
  params.WndParent = nullptr;
  params.WinClassName = "TForm";
}

HFONT TForm::Font() {
  // The negative height asks for character height without internal leading: 11 becomes -22 at 192
  // dpi. The font is made once and kept, even over RecreateWnd, so the font settings must be final
  // before the first call.
  if (font_.Empty())
    font_.Reset(CreateFontA(-ScaleToDpi(FontHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                            FontCharset, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            DEFAULT_PITCH | FF_DONTCARE, FontName.c_str()));
  return font_.Get();
}

void TForm::CreateHandle() {
  TCreateParams params;
  CreateParams(params);
  const HINSTANCE module = CodeModule();
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  // The class may still be registered by another living form window; it is then used as it is.
  if (!GetClassInfoExA(module, params.WinClassName.c_str(), &windowClass)) {
    windowClass = WNDCLASSEXA{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_DBLCLKS;
    windowClass.lpfnWndProc = FormWndProc;
    windowClass.hInstance = module;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // A system colour is passed as its index plus one, so that index 0 differs from no brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = params.WinClassName.c_str();
    if (RegisterClassExA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      throw Exception("无法注册窗口类 " + params.WinClassName);
  }
  // Kept for DestroyHandle: CreateParams is virtual and could give another name by then.
  className_ = params.WinClassName;
  // FormWndProc stores the handle at WM_NCCREATE, before any other message.
  if (CreateWindowExA(params.ExStyle, params.WinClassName.c_str(), params.Caption.c_str(),
                      params.Style, params.X, params.Y, params.Width, params.Height,
                      params.WndParent, nullptr, module, this) == nullptr ||
      handle_ == nullptr) {
    UnregisterClassA(className_.c_str(), module);
    throw Exception("无法创建窗口 " + params.Caption);
  }
  // Controls need the form's window and font first. If one fails, the whole window goes, handle_
  // is null again and the next Handle() starts afresh.
  try {
    SetIcons();
    for (TWinControl *control : controls_)
      control->CreateHandle(handle_, Font());
    AlignControls();
  } catch (...) {
    DestroyHandle();
    throw;
  }
}

void TForm::DestroyHandle() noexcept {
  if (handle_ == nullptr)
    return;
  // Controls are told while their windows still exist, so that they can read out what must
  // survive; DestroyWindow then takes the children along.
  for (TWinControl *control : controls_)
    if (control->HandleAllocated())
      control->DestroyingHandle();
  DestroyWindow(handle_);
  handle_ = nullptr;
  for (TWinControl *control : controls_)
    control->SetHandle(nullptr);
  // Fails while another window of the class exists (a nested call): harmless.
  UnregisterClassA(className_.c_str(), CodeModule());
}

void TForm::SetIcons() {
  if (IconResource == nullptr)
    return;
  const HINSTANCE module = CodeModule();
  // Shared icons belong to the module's resources; they are never destroyed here.
  HANDLE big = LoadImageA(module, IconResource, IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                          GetSystemMetrics(SM_CYICON), LR_SHARED);
  HANDLE small = LoadImageA(module, IconResource, IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                            GetSystemMetrics(SM_CYSMICON), LR_SHARED);
  if (big != nullptr)
    SendMessageA(handle_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small != nullptr)
    SendMessageA(handle_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
}

RECT TForm::AlignRect() const {
  RECT area{};
  GetClientRect(handle_, &area);
  // Clamping keeps sizes from going negative: client width 10 with BorderWidth 8 gives left 8 and
  // right 2, so right becomes 8 and the width 0.
  InflateRect(&area, -BorderWidth, -BorderWidth);
  if (area.right < area.left)
    area.right = area.left;
  if (area.bottom < area.top)
    area.bottom = area.top;
  return area;
}

void TForm::AlignControls() {
  if (handle_ == nullptr)
    return;
  // WM_SIZE can arrive during creation, when handle_ is set but controls have no windows yet;
  // those are passed over here and placed at the end of CreateHandle.
  const RECT area = AlignRect();
  for (TWinControl *control : controls_)
    if (control->AlignClient && control->HandleAllocated())
      MoveWindow(control->Handle(), area.left, area.top, area.right - area.left,
                 area.bottom - area.top, TRUE);
}

int TForm::ShowModal() {
  HWND wnd = Handle();
  Assert(!IsWindowVisible(wnd), "Forms", __LINE__, "Cannot make a visible window modal");
  // A capture left with another window would keep mouse input from the form.
  if (GetCapture() != nullptr)
    ReleaseCapture();
  // Locals are destroyed in reverse order, so this one, declared before the others, acts last. The
  // active window is read now, before showing the form changes it.
  TActivationRestore restore(wnd, GetActiveWindow(), nullptr);
  TTaskWindowList disabled(wnd);
  // Abandoned (see TAbandonStep), the form's window goes before its object.
  TAbandonStep destroyWindow([](void *self) { static_cast<TForm *>(self)->DestroyHandle(); }, this);
  // An earlier display leaves mrCancel here, which would end the loop before its first message.
  modalResult_ = mrNone;
  modal_ = true;
  struct TModalFlag {
    bool &flag;
    ~TModalFlag() { flag = false; }
  } modalFlag{modal_};
  // Showing activates the form, which tells the host's active window; the
  // loop runs the host's window procedures: both are host calls.
  CallHost([&] { ShowWindow(wnd, SW_SHOW); });
  // A host's exception that reaches the form's procedures waits here.
  TDispatchScope scope;
  // Close() only sets modalResult_, so the loop ends after the message that called it has been
  // dispatched.
  while (modalResult_ == mrNone) {
    MSG msg;
    const BOOL got = CallHost([&] {
      const BOOL result = GetMessageA(&msg, nullptr, 0, 0);
      if (result != 0 && result != -1) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
      return result;
    });
    // Checked after each message, before the result is looked at, so a kept exception is not
    // passed over by a normal end of the loop.
    scope.RaiseKept();
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      modalResult_ = mrCancel;
    } else if (got == -1) {
      // A failing GetMessageA would likely fail again, so the display ends instead of spinning.
      modalResult_ = mrCancel;
    } else if (handle_ == nullptr) {
      // The window was destroyed during the dispatch; no WM_CLOSE can come for it any more, and
      // the loop would wait forever.
      modalResult_ = mrCancel;
    }
  }
  // The host's windows first, so that activation can return to them.
  disabled.Enable();
  return modalResult_;
}

void TForm::WndProc(TMessage &message) {
  switch (message.Msg) {
  // Not passed on, because DefWindowProcA would destroy the window. A modal form stays visible
  // until ShowModal unwinds.
  case WM_CLOSE:
    // Closing ends a modal display; a form shown otherwise is hidden.
    Close();
    if (!modal_)
      ShowWindow(handle_, SW_HIDE);
    return;
  case WM_SIZE:
    AlignControls();
    break;
  case WM_SETCURSOR:
    // Child windows offer WM_SETCURSOR to their parent first; TRUE stops them from setting their
    // own cursor over the busy one.
    if (Screen().Cursor() != crDefault) {
      ::SetCursor(LoadCursor(nullptr, IDC_WAIT));
      message.Result = TRUE;
      return;
    }
    break;
  case WM_CTLCOLOREDIT:
  case WM_CTLCOLORSTATIC:
  case WM_CTLCOLORLISTBOX:
  case WM_CTLCOLORBTN:
    // The control's window is in LParam and its device context in WParam; the brush goes back as
    // the result. A control that declines gets the system's colours.
    for (TWinControl *control : controls_) {
      HBRUSH brush = nullptr;
      if (control->Handle() == reinterpret_cast<HWND>(message.LParam) &&
          control->CtlColor(reinterpret_cast<HDC>(message.WParam), brush)) {
        message.Result = reinterpret_cast<LRESULT>(brush);
        return;
      }
    }
    break;
  default:
    break;
  }
  message.Result = DefWindowProcA(handle_, message.Msg, message.WParam, message.LParam);
}

LRESULT CALLBACK TForm::FormWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TForm *form;
  // The creation parameter is the this pointer that CreateHandle passed; storing it in the window
  // lets later messages find their form.
  if (msg == WM_NCCREATE) {
    form = static_cast<TForm *>(reinterpret_cast<CREATESTRUCTA *>(lParam)->lpCreateParams);
    SetWindowLongPtrA(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    form->handle_ = wnd;
  } else {
    form = reinterpret_cast<TForm *>(GetWindowLongPtrA(wnd, GWLP_USERDATA));
  }
  // Messages before WM_NCCREATE or after WM_NCDESTROY have no form and get the default handling.
  if (form == nullptr)
    return DefWindowProcA(wnd, msg, wParam, lParam);
  // The window's last message. Clearing handle_ tells DestroyHandle and the modal loop that the
  // window is gone, whoever destroyed it; the default handling therefore uses wnd.
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrA(wnd, GWLP_USERDATA, 0);
    form->handle_ = nullptr;
    return DefWindowProcA(wnd, msg, wParam, lParam);
  }
  TMessage message{msg, wParam, lParam, 0};
  AtCallbackEdge([&] { form->WndProc(message); }, [] { Application().HandleException(); });
  return message.Result;
}

} // namespace kestrin
