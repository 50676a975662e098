// ConsoleOutput: what the console hosts print, as UTF-8, written in large
// blocks. The C run-time writes a character device one byte per system call
// (seconds for a long report under Wine); a BlockWriter hands the system
// 64 KiB at a time instead.
#pragma once

#include <windows.h>

#include <string>

namespace kestrin_console {

// The library's GBK text as UTF-8 for the terminal (inline: header-only
// hosts such as the benchmarks use it through ConsoleHost.h).
inline std::string GbkToUtf8(const std::string &gbk) {
  if (gbk.empty())
    return gbk;
  const int wide =
      MultiByteToWideChar(936, 0, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(936, 0, gbk.data(), static_cast<int>(gbk.size()), &text[0], wide);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, &utf8[0], size, nullptr, nullptr);
  return utf8;
}

// Bytes for one handle (standard output, a file), kept until 64 KiB are
// waiting, then written at once. The first failed write is remembered and
// later output dropped; Flush writes what waits and returns that error.
class BlockWriter {
public:
  explicit BlockWriter(HANDLE handle);
  ~BlockWriter(); // flushes
  BlockWriter(const BlockWriter &) = delete;
  BlockWriter &operator=(const BlockWriter &) = delete;

  void Write(const std::string &bytes);
  // Gbk as UTF-8 and a line end. Each byte below 0x20 but TAB is written as
  // '.': a line of the report stays one line of the output, and no control
  // byte read from memory or a log reaches the terminal.
  void Line(const std::string &gbk);
  // Each line of Gbk (a text whose lines an LF ends or parts) as Line.
  void Lines(const std::string &gbk);
  // ERROR_SUCCESS, or the first error of a write.
  DWORD Flush();

private:
  HANDLE handle_;
  std::string waiting_;
  DWORD error_ = ERROR_SUCCESS;
};

} // namespace kestrin_console
