// SystemErrorMessage and FailedCallText.
#include "framework/SysUtils.h"

#include "framework/Format.h"

namespace kestrin {

const char *const kWriteFileErrorText = "写文件 %s 错误";

std::string SystemErrorMessage(DWORD code) {
  // No argument array: a text with inserts must not read arguments that do
  // not exist, so they are ignored.
  char buffer[256];
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, length < sizeof buffer ? length : 0);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.'))
    text.pop_back();
  return text;
}

std::string FailedCallText(const std::string &text, DWORD code, const std::string &systemText) {
  return Format("%s%s错误号：%d%s错误信息：%s",
                {text, "\r\n", static_cast<long>(code), "\r\n", systemText});
}

std::string FailedCallText(const std::string &text, DWORD code) {
  return FailedCallText(text, code, SystemErrorMessage(code));
}

} // namespace kestrin
