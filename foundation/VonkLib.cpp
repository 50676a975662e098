// VonkLib's text and file-name utilities: MemToHex, JoinPath and the
// temporary file names with the process-wide TempNameCounter.
#include "foundation/VonkLib.h"

#include <cstdio>
#include <vector>

namespace kestrin {

std::atomic<int> TempNameCounter{0};

std::string MemToHex(const void *data, int count) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (count <= 0)
    return std::string();
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::string text(2 * static_cast<size_t>(count), '0');
  for (int i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

namespace {

// True when the last character of Text, read from the start by the code
// page's rules, is the single byte "\". A lead byte with no trail byte after
// it counts as a character of its own.
bool EndsInBackslash(const std::string &text) {
  size_t last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    last = i;
    if (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size())
      ++i;
  }
  return !text.empty() && text[last] == '\\';
}

bool IsDirectory(const std::string &path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The system's temporary folder as GetTempPathA gives it; empty when the
// system gives none.
std::string SystemTempPath() {
  std::vector<char> buffer(512, '\0');
  const DWORD length = GetTempPathA(static_cast<DWORD>(buffer.size() - 1), buffer.data());
  if (length > buffer.size() - 1) {
    buffer.assign(static_cast<size_t>(length) + 1, '\0');
    GetTempPathA(length, buffer.data());
  }
  // The buffer is zero-filled and one byte longer than offered, so the text
  // always ends in a zero byte, even when the second answer asked for more.
  return std::string(buffer.data());
}

} // namespace

std::string JoinPath(const std::string &dir, const std::string &name) {
  if (!dir.empty() && !EndsInBackslash(dir))
    return dir + "\\" + name;
  return dir + name;
}

std::string TempNameStamp(const SYSTEMTIME &localTime) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%2.2d%2.2d%2.2d%2.2d_%5.5d", localTime.wMonth, localTime.wDay,
                localTime.wHour, localTime.wMinute, localTime.wSecond * localTime.wMilliseconds);
  return stamp;
}

std::string MakeTempFileName(const std::string &prefix, const std::string &dir,
                             const SYSTEMTIME &localTime) {
  const std::string folder = !dir.empty() && IsDirectory(dir) ? dir : SystemTempPath();
  const std::string base = JoinPath(folder, prefix + TempNameStamp(localTime));
  std::string candidate = base;
  while (Exists(candidate + ".TMP")) {
    candidate = base + "_" + std::to_string(TempNameCounter.fetch_add(1));
  }
  return candidate + ".TMP";
}

std::string MakeTempFileName(const std::string &prefix, const std::string &dir) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return MakeTempFileName(prefix, dir, now);
}

} // namespace kestrin
