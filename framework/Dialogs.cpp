// TSaveDialog over GetSaveFileNameA (explorer style, no hook).
#include "framework/Dialogs.h"

#include <commdlg.h>

#include <vector>

#include "framework/Exceptions.h"
#include "framework/Format.h"
#include "framework/HostCall.h"
#include "framework/ModalLoops.h"

namespace kestrin {

std::string SystemFilter(const std::string &filter) {
  std::string result;
  for (size_t i = 0; i < filter.size(); ++i) {
    const char byte = filter[i];
    if (IsDBCSLeadByte(static_cast<BYTE>(byte)) && i + 1 < filter.size()) {
      result += byte;
      result += filter[++i];
    } else {
      result += byte == '|' ? '\0' : byte;
    }
  }
  result += '\0';
  result += '\0';
  return result;
}

bool TSaveDialog::Execute(HWND owner) {
  const std::string filter = SystemFilter(Filter);
  std::vector<char> name(32768, '\0');
  FileName.copy(name.data(), name.size() - 1);
  OPENFILENAMEA dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = Filter.empty() ? nullptr : filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = name.data();
  dialog.nMaxFile = static_cast<DWORD>(name.size());
  dialog.lpstrTitle = Title.empty() ? nullptr : Title.c_str();
  dialog.lpstrDefExt = DefaultExt.empty() ? nullptr : DefaultExt.c_str();
  dialog.Flags = Options | OFN_EXPLORER;
  // The dialog's loop dispatches the thread's messages, the host's among
  // them: through the loop guard, which cancels the dialog when one raises.
  // A raise the guard does not see leaves the dialog to its owner, which
  // destroys it.
  TModalLoopGuard loop(TModalLoop::Dialog);
  const BOOL saved = CallHost([&] { return GetSaveFileNameA(&dialog); });
  loop.RaiseCaught();
  if (!saved) {
    const DWORD code = CommDlgExtendedError();
    if (code != 0)
      throw Exception(Format("保存文件对话框错误 %d", {static_cast<long>(code)}));
    return false;
  }
  FileName = name.data();
  return true;
}

} // namespace kestrin
