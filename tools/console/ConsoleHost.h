// ConsoleHost: what the console hosts in tools/ and bench/ share, as a host
// author would write it: loading Kestrin.dll and its exports, a report list
// that implements IKestrinLines over a vector, printing the library's GBK
// texts as UTF-8, and turning the library's error exception into exit code 2.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/Handles.h"
#include "kestrin.h"
#include "tools/console/ConsoleOutput.h"

namespace kestrin_console {

using AnalyzeMemoryFn = unsigned char(__stdcall *)(const char *, const char *, IKestrinLines *);
using AnalyzeMemoryAndShowFn = unsigned char(__stdcall *)(const char *, const char *, HWND);
using GetMemoryDescFn = int(__stdcall *)(const void *, char *, int);

// Writes Gbk as UTF-8 and a line end.
inline void PrintLine(std::FILE *to, const std::string &gbk) {
  const std::string utf8 = GbkToUtf8(gbk);
  std::fwrite(utf8.data(), 1, utf8.size(), to);
  std::fputc('\n', to);
}

// The library beside the program, and its exports by name. Exits with code 2
// when either is missing.
class KestrinLibrary {
public:
  KestrinLibrary() : module_(LoadLibraryA("Kestrin.dll")) {
    if (module_.Empty()) {
      std::fprintf(stderr, "cannot load Kestrin.dll (error %lu)\n", GetLastError());
      std::exit(2);
    }
    AnalyzeMemory = Resolve<AnalyzeMemoryFn>("AnalyzeMemory");
    AnalyzeMemoryAndShow = Resolve<AnalyzeMemoryAndShowFn>("AnalyzeMemoryAndShow");
    GetMemoryDesc = Resolve<GetMemoryDescFn>("GetMemoryDesc");
  }

  AnalyzeMemoryFn AnalyzeMemory;
  AnalyzeMemoryAndShowFn AnalyzeMemoryAndShow;
  GetMemoryDescFn GetMemoryDesc;

private:
  template <class Fn> Fn Resolve(const char *name) {
    FARPROC proc = GetProcAddress(module_.Get(), name);
    if (proc == nullptr) {
      std::fprintf(stderr, "Kestrin.dll has no export %s\n", name);
      std::exit(2);
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(proc));
  }
  kestrin::TLoadedModule module_;
};

// A report list for AnalyzeMemory: the lines in a vector. With Stop, every
// Add and Insert fails with E_ABORT once Stop() is true: the library then
// ends its comparison as for any failing list, its clean-up done.
class ReportLines {
public:
  explicit ReportLines(bool (*stop)() = nullptr) : stop_(stop) {
    object_.header.lpVtbl = &kTable;
    object_.self = this;
  }
  ReportLines(const ReportLines &) = delete;
  ReportLines &operator=(const ReportLines &) = delete;

  IKestrinLines *Interface() { return &object_.header; }
  const std::vector<std::string> &Lines() const { return lines_; }

private:
  struct Object {
    IKestrinLines header;
    ReportLines *self;
  };
  static std::vector<std::string> &Of(IKestrinLines *lines) {
    return reinterpret_cast<Object *>(lines)->self->lines_;
  }
  static bool Stopped(IKestrinLines *lines) {
    const ReportLines *self = reinterpret_cast<Object *>(lines)->self;
    return self->stop_ != nullptr && self->stop_();
  }
  static HRESULT __stdcall QueryInterface(IKestrinLines *, REFIID, void **object) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG __stdcall AddRef(IKestrinLines *) { return 1; }
  static ULONG __stdcall Release(IKestrinLines *) { return 1; }
  static HRESULT __stdcall GetCount(IKestrinLines *lines, int *count) {
    *count = static_cast<int>(Of(lines).size());
    return S_OK;
  }
  // Nothing C++ goes back into the library: a failed allocation is an HRESULT.
  static HRESULT __stdcall Add(IKestrinLines *lines, const char *text, int length) {
    if (Stopped(lines))
      return E_ABORT;
    try {
      Of(lines).emplace_back(text, static_cast<std::size_t>(length));
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  static HRESULT __stdcall Insert(IKestrinLines *lines, int index, const char *text, int length) {
    if (Stopped(lines))
      return E_ABORT;
    std::vector<std::string> &all = Of(lines);
    if (index < 0 || index > static_cast<int>(all.size()))
      return E_INVALIDARG;
    try {
      all.insert(all.begin() + index, std::string(text, static_cast<std::size_t>(length)));
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  static HRESULT __stdcall UpdateBracket(IKestrinLines *) { return S_OK; }

  static constexpr IKestrinLinesVtbl kTable = {
      &QueryInterface, &AddRef, &Release, &GetCount, &Add, &Insert, &UpdateBracket, &UpdateBracket};
  Object object_;
  bool (*stop_)();
  std::vector<std::string> lines_;
};

// The top-level filter of ExitOnKestrinError.
inline LONG __stdcall KestrinErrorExitFilter(EXCEPTION_POINTERS *pointers) {
  KestrinErrorInfo info;
  if (!KestrinErrorFromRecord(pointers->ExceptionRecord, &info))
    return EXCEPTION_CONTINUE_SEARCH;
  std::fflush(stdout);
  PrintLine(stderr, std::string(info.Message, info.MessageLength));
  std::fflush(stderr);
  ExitProcess(2);
}

// From here on an error raised by the library ends the program: its text on
// stderr (as UTF-8), exit code 2. Any other exception is left to the system.
inline void ExitOnKestrinError() { SetUnhandledExceptionFilter(&KestrinErrorExitFilter); }

} // namespace kestrin_console
