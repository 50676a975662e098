// TStringList: the in-memory list of text lines; SaveTextToFile.
#include "framework/Classes.h"

#include <windows.h>

#include <algorithm>

#include "framework/Format.h"
#include "framework/Handles.h"
#include "framework/SysUtils.h"

namespace kestrin {

// Index equal to Count() appends; the check must precede the iterator arithmetic, which is
// undefined outside the list.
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

[[noreturn]] void RaiseWriteError(const std::string &fileName, DWORD code) {
  throw EWriteError(FailedCallText(Format(kWriteFileErrorText, {fileName}), code));
}

} // namespace

void SaveTextToFile(const std::string &fileName, const std::string &bytes) {
  TKernelHandle file(CreateFileA(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Empty()) {
    // Read at once: building the message below may make system calls that replace the thread's
    // last error.
    const DWORD code = GetLastError();
    throw EFCreateError(FailedCallText(Format("创建文件 %s 错误", {fileName}), code));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // At most 1 MiB per call keeps the cast to DWORD in range; 2.5 MiB goes out as 1, 1 and 0.5
    // MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file.Get(), bytes.data() + done, chunk, &written, nullptr))
      RaiseWriteError(fileName, GetLastError());
    // Success with no bytes written would repeat this loop forever and leaves no system error to
    // quote.
    if (written == 0)
      RaiseWriteError(fileName, ERROR_WRITE_FAULT);
    done += written;
  }
  // Closed by hand because a destructor could not report a failed close.
  if (!file.Close())
    RaiseWriteError(fileName, GetLastError());
}

} // namespace kestrin
