// TSaveDialog over GetSaveFileNameA (explorer style, no hook). The common
// dialogs are loaded for the dialog's time only: a static import would load
// them, and the print spooler they import, with every load of the library,
// and Wine's spooler keeps a named mutex open for each of its loads.
#include "framework/Dialogs.h"

#include <commdlg.h>

#include <vector>

#include "framework/Exceptions.h"
#include "framework/Format.h"
#include "framework/Handles.h"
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

namespace {

[[noreturn]] void DialogFailed(DWORD code) {
  throw Exception(Format("保存文件对话框错误 %d", {static_cast<long>(code)}));
}

// The address of Name in Module, as type Function; throws when it is missing.
template <class Function> Function DialogEntry(HMODULE module, const char *name) {
  const FARPROC entry = GetProcAddress(module, name);
  if (entry == nullptr)
    DialogFailed(GetLastError());
  return reinterpret_cast<Function>(reinterpret_cast<void *>(entry));
}

} // namespace

bool TSaveDialog::Execute(HWND owner) {
  const TLoadedModule dialogs(LoadLibraryA("comdlg32.dll"));
  if (dialogs.Empty())
    DialogFailed(GetLastError());
  const auto getSaveFileName =
      DialogEntry<decltype(&GetSaveFileNameA)>(dialogs.Get(), "GetSaveFileNameA");
  const auto extendedError =
      DialogEntry<decltype(&CommDlgExtendedError)>(dialogs.Get(), "CommDlgExtendedError");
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
  const BOOL saved = CallHost([&] { return getSaveFileName(&dialog); });
  loop.RaiseCaught();
  if (!saved) {
    const DWORD code = extendedError();
    if (code != 0)
      DialogFailed(code);
    return false;
  }
  FileName = name.data();
  return true;
}

} // namespace kestrin
