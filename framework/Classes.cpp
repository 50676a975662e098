// TStringList: the in-memory list of text lines; SaveTextToFile.
#include "framework/Classes.h"

#include <windows.h>

#include <algorithm>

#include "framework/Format.h"
#include "framework/SysUtils.h"

namespace kestrin {

void TStringList::Insert(int index, const std::string &line) {
  Assert(index >= 0 && index <= Count(), "Classes", __LINE__, "List index out of bounds");
  lines_.insert(lines_.begin() + index, line);
}

std::string TStringList::Text() const {
  std::string text;
  for (const std::string &line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

namespace {

// Closes the file on every path; Close reports a failed close.
class TFileHandle {
public:
  explicit TFileHandle(HANDLE handle) : handle_(handle) {}
  ~TFileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }
  TFileHandle(const TFileHandle &) = delete;
  TFileHandle &operator=(const TFileHandle &) = delete;
  HANDLE Get() const { return handle_; }
  bool Close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != FALSE;
  }

private:
  HANDLE handle_;
};

[[noreturn]] void RaiseWriteError(const std::string &fileName, DWORD code) {
  throw EWriteError(FailedCallText(Format("写文件 %s 错误", {fileName}), code));
}

} // namespace

void SaveTextToFile(const std::string &fileName, const std::string &bytes) {
  TFileHandle file(CreateFileA(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    throw EFCreateError(FailedCallText(Format("创建文件 %s 错误", {fileName}), code));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file.Get(), bytes.data() + done, chunk, &written, nullptr))
      RaiseWriteError(fileName, GetLastError());
    if (written == 0)
      RaiseWriteError(fileName, ERROR_WRITE_FAULT);
    done += written;
  }
  if (!file.Close())
    RaiseWriteError(fileName, GetLastError());
}

} // namespace kestrin
