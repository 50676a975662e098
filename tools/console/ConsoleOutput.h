// ConsoleOutput: what the console hosts print, as UTF-8, written in large
// blocks. The C run-time writes a character device one byte per system call
// (seconds for a long report under Wine); a BlockWriter hands the system
// 64 KiB at a time instead.
#pragma once

#include <windows.h>

#include <string>

namespace kestrin_console {

// Whole GBK characters of the code page's text, as UTF-8.
inline void AppendGbkRun(std::string &utf8, const char *gbk, int size) {
  if (size == 0)
    return;
  const int wide = MultiByteToWideChar(936, 0, gbk, size, nullptr, 0);
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(936, 0, gbk, size, &text[0], wide);
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  const std::size_t at = utf8.size();
  utf8.resize(at + static_cast<std::size_t>(length));
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, &utf8[at], length, nullptr, nullptr);
}

// The library's GBK text as UTF-8 for the terminal, valid UTF-8 whatever
// the bytes: a byte that begins no GBK character (0x80, 0xFF, a lead byte
// without its trail byte) is written as \xNN, and the text goes on with
// the next byte. Inline: header-only hosts such as the benchmarks use it
// through ConsoleHost.h.
inline std::string GbkToUtf8(const std::string &gbk) {
  std::string utf8;
  utf8.reserve(gbk.size() + gbk.size() / 2);
  const auto *bytes = reinterpret_cast<const unsigned char *>(gbk.data());
  const std::size_t size = gbk.size();
  std::size_t run = 0; // where the characters not yet converted begin
  std::size_t i = 0;
  while (i < size) {
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const bool pair = byte >= 0x81 && byte <= 0xFE && i + 1 < size && bytes[i + 1] >= 0x40 &&
                      bytes[i + 1] <= 0xFE && bytes[i + 1] != 0x7F;
    if (pair) {
      i += 2;
      continue;
    }
    AppendGbkRun(utf8, gbk.data() + run, static_cast<int>(i - run));
    static const char kDigits[] = "0123456789ABCDEF";
    utf8 += "\\x";
    utf8 += kDigits[byte >> 4];
    utf8 += kDigits[byte & 0x0F];
    run = ++i;
  }
  AppendGbkRun(utf8, gbk.data() + run, static_cast<int>(size - run));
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
