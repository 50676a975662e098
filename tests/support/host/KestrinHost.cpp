// KestrinLibrary and CatchKestrinError: loading the DLL beside the
// executable, and the library's errors through the structured-exception guard.
#include "support/host/KestrinHost.h"

#include "support/framework/StructuredGuard.h"

namespace kestrin_test {

namespace {

// Loads the DLL from the executable's own folder and turns errors raised by its exports into plain
// values. The constructor resolves each export through this function, which passes a missing
// module on as a null pointer, so Ok can report every kind of load failure. CatchKestrinError runs
// a call under CatchStructured and unpacks the record it returns.
template <class Fn> Fn Resolve(HMODULE module, const char *name) {
  if (module == nullptr)
    return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

} // namespace

std::string KestrinLibrary::Path() {
  char exe[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string path(exe, length);
  const size_t slash = path.find_last_of("\\/");
  // Keeps the separator: "C:\t\run.exe" becomes "C:\t\", and a name without one becomes empty.
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  return path + "Kestrin.dll";
}

KestrinLibrary::KestrinLibrary() : module_(LoadLibraryA(Path().c_str())) {
  AnalyzeMemoryAndShow = Resolve<decltype(AnalyzeMemoryAndShow)>(module_, "AnalyzeMemoryAndShow");
  AnalyzeMemory = Resolve<decltype(AnalyzeMemory)>(module_, "AnalyzeMemory");
  GetMemoryDesc = Resolve<decltype(GetMemoryDesc)>(module_, "GetMemoryDesc");
}

KestrinLibrary::~KestrinLibrary() {
  if (module_ != nullptr)
    FreeLibrary(module_);
}

bool KestrinLibrary::Ok() const {
  return module_ != nullptr && AnalyzeMemoryAndShow != nullptr && AnalyzeMemory != nullptr &&
         GetMemoryDesc != nullptr;
}

std::optional<KestrinError> CatchKestrinError(const std::function<void()> &call) {
  const auto record = CatchStructured(KESTRIN_EXCEPTION_CODE, call);
  if (!record)
    return std::nullopt;
  KestrinErrorInfo info = {};
  KestrinError error;
  // A record with the right code but unreadable contents still comes back as an error, marked by
  // this class name, so it is not mistaken for success.
  if (!KestrinErrorFromRecord(&*record, &info)) {
    error.className = "(malformed Kestrin exception)";
    return error;
  }
  // Copied by length, so a NUL inside the message does not cut it short.
  if (info.Message != nullptr)
    error.message.assign(info.Message, info.MessageLength);
  error.className = info.ClassName != nullptr ? info.ClassName : "";
  error.errorCode = static_cast<unsigned long>(info.ErrorCode);
  return error;
}

} // namespace kestrin_test
