// Library start and stop. At load the modules start in dependency order (the
// private heap of the file layer, then the B-tree's node heap, then the
// keeping of the host's error texts); at unload they stop in reverse, and what the static
// run-time made for the module goes last (DllRuntime.h). Nothing else happens
// here: every call creates and frees what it uses.
#include <windows.h>

#include "btree/BtIdxNodeHeap.h"
#include "leakreport/DllRuntime.h"
#include "leakreport/ExportBoundary.h"
#include "win32file/VonkWinHeap.h"

using namespace kestrin;

namespace {

bool StartModules() noexcept {
  try {
    StartPrivateHeap();
    StartNodeHeap();
    StartHostErrors();
    return true;
  } catch (...) {
    StopNodeHeap();
    StopPrivateHeap();
    return false;
  }
}

void StopModules() noexcept {
  StopHostErrors();
  StopNodeHeap();
  StopPrivateHeap();
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
  case DLL_PROCESS_ATTACH:
    return StartModules() ? TRUE : FALSE;
  case DLL_PROCESS_DETACH:
    StopModules();
    // At process exit (Reserved set) the system takes everything back.
    if (reserved == nullptr)
      ReleaseRuntime();
    return TRUE;
  case DLL_THREAD_DETACH:
    ForgetHostError();
    ReleaseThreadRuntimeData();
    return TRUE;
  default:
    return TRUE;
  }
}
