// AgentSupport: the agent's memory, a growing array in it, and its texts.
// The agent runs inside a process it did not write, so it allocates nothing
// on that process's heaps (its walk would see it, and whatever the agent left
// there would stay): every buffer it needs comes straight from the system
// (VirtualAlloc). Even a heap of its own would not do: creating one allocates
// the heap lock's debug record on the process heap. It throws nothing either:
// the agent is built without exceptions.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace kestrin_agent {

// Memory straight from the system, never from a heap; null when there is none.
inline void *TakePages(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
inline void GivePages(void *pages) noexcept {
  if (pages != nullptr)
    VirtualFree(pages, 0, MEM_RELEASE);
}

// A growing array of trivially copyable T in pages of its own. Add returns
// false when memory is out; the array is unchanged then.
template <class T> class TAgentArray {
public:
  TAgentArray() noexcept = default;
  ~TAgentArray() { GivePages(items_); }
  TAgentArray(const TAgentArray &) = delete;
  TAgentArray &operator=(const TAgentArray &) = delete;

  bool Reserve(std::size_t capacity) noexcept {
    if (capacity <= capacity_)
      return true;
    T *grown = static_cast<T *>(TakePages(capacity * sizeof(T)));
    if (grown == nullptr)
      return false;
    if (count_ != 0)
      std::memcpy(grown, items_, count_ * sizeof(T));
    GivePages(items_);
    items_ = grown;
    capacity_ = capacity;
    return true;
  }
  bool Add(const T &item) noexcept {
    if (count_ == capacity_ && !Reserve(capacity_ < 16384 ? 16384 : capacity_ * 2))
      return false;
    items_[count_++] = item;
    return true;
  }
  void Clear() noexcept { count_ = 0; }
  void Truncate(std::size_t count) noexcept {
    if (count < count_)
      count_ = count;
  }
  // Takes the first Count items, written into Data() by the caller, as the
  // array's (at most its capacity).
  void SetCount(std::size_t count) noexcept { count_ = count <= capacity_ ? count : capacity_; }
  std::size_t Count() const noexcept { return count_; }
  T *Data() noexcept { return items_; }
  const T *Data() const noexcept { return items_; }
  const T &operator[](std::size_t index) const noexcept { return items_[index]; }

private:
  T *items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

// Copies the NUL-terminated Parts one after another into Out (Room bytes with
// the NUL); false when they did not fit (Out then holds what did).
bool Concat(char *out, std::size_t room, std::initializer_list<const char *> parts) noexcept;
// Value in decimal, in Digits.
const char *Decimal(unsigned long value, char (&digits)[12]) noexcept;

// An error of the run, as UTF-16 for the tool (the process's code page need
// not be the tool's), cut at the buffer's end. The agent's own texts are
// ASCII; names are in the process's ANSI code page, the library's texts GBK.
class TAgentError {
public:
  // Sets Text, followed by ": " and the system's text for Code when not 0.
  void Set(const char *text, DWORD code = 0) noexcept;
  // Sets Prefix, Name and Suffix in a row, then the system's text for Code.
  void SetAbout(const char *prefix, const char *name, const char *suffix, DWORD code) noexcept;
  // The same with a UTF-16 Name and no system text.
  void SetAboutWide(const char *prefix, const wchar_t *name, const char *suffix) noexcept;
  // Sets the text of an error the library raised.
  void SetLibraryText(const char *gbk) noexcept;
  const wchar_t *Text() const noexcept { return text_; }
  // The text's bytes, without a NUL.
  std::size_t Bytes() const noexcept { return std::wcslen(text_) * sizeof(wchar_t); }

private:
  void Append(const char *text, UINT codePage = CP_ACP) noexcept;
  void AppendWide(const wchar_t *text, std::size_t length) noexcept;
  void AppendSystemText(DWORD code) noexcept;
  wchar_t text_[1024] = {};
};

} // namespace kestrin_agent
