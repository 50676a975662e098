// The system's own description of an error number, as the library's
// messages quote it.
#pragma once

#include <windows.h>

#include <string>

namespace kestrin {

// FormatMessageA's text for Code in the system's language (at most 255
// bytes; inserts left as they are), with trailing control characters, blanks
// and full stops cut off; empty when the system has no text for it.
std::string SystemErrorMessage(DWORD code);

// "<Text>\r\n错误号：<Code>\r\n错误信息：<system text>": a failed system
// call told in the library's words. Code is shown as a signed 32-bit decimal,
// so any 32-bit code works, an HRESULT included.
std::string FailedCallText(const std::string &text, DWORD code);
// The same three lines with a system text of the caller's choosing.
std::string FailedCallText(const std::string &text, DWORD code, const std::string &systemText);

// The first line of a failed write of a file, with its name for the %s.
extern const char *const kWriteFileErrorText; // "写文件 %s 错误"

} // namespace kestrin
