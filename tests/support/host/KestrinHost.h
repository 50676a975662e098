// Host-level test helpers: Kestrin.dll loaded as a host loads it, with its
// three exports resolved by name, and a guard that catches the structured
// exception an export raises for an error (kestrin.h).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "kestrin.h"

namespace kestrin_test {

// The built Kestrin.dll beside the test executable, loaded with LoadLibrary
// for the object's lifetime. The export pointers are null when the library or
// a name is missing; a test checks Ok() first.
class KestrinLibrary {
public:
  KestrinLibrary();
  ~KestrinLibrary();
  KestrinLibrary(const KestrinLibrary &) = delete;
  KestrinLibrary &operator=(const KestrinLibrary &) = delete;

  // True when the library is loaded and all three exports were found.
  bool Ok() const;
  HMODULE Module() const { return module_; }
  // The full file name the library was loaded from.
  static std::string Path();

  decltype(&::AnalyzeMemoryAndShow) AnalyzeMemoryAndShow = nullptr;
  decltype(&::AnalyzeMemory) AnalyzeMemory = nullptr;
  decltype(&::GetMemoryDesc) GetMemoryDesc = nullptr;

private:
  HMODULE module_;
};

// What one of the library's errors carried to the host.
struct KestrinError {
  std::string message;   // GBK bytes, as long as the exception said
  std::string className; // "EWin32Error", ...
  unsigned long errorCode = 0;
};

// Runs Call; when it raises KESTRIN_EXCEPTION_CODE, the call is abandoned
// and the error's parts come back, copied; otherwise the result is empty.
// Abandoning skips destructors between here and the raise (the library's own
// clean-up has run before it raises): call the export directly in Call.
std::optional<KestrinError> CatchKestrinError(const std::function<void()> &call);

} // namespace kestrin_test
