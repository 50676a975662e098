// VonkWin: TWin32File's settings and their setter rules, the mapping of the
// options onto CreateFileA, opening, closing and the four events.
#include "win32file/VonkWin.h"

#include "framework/Format.h"

namespace kestrin {

namespace {

// Keeps a file object's settings and carries them through opening and closing. The setters edit
// one option word, which InternalOpen passes through the three mapping functions below to get
// CreateFileA's access, disposition and flags. The handle moves into handle_ only once the size is
// known, and handle_ alone decides whether the file counts as open.
const char *const kModule = "VonkWin";

DWORD DesiredAccess(DWORD options) {
  return (options & kOptReadOnly) ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
}

// ReadOnly is tested first, so it wins if CopySettings brought in a word with both bits: 0x11
// gives OPEN_EXISTING, 0x12 gives CREATE_ALWAYS.
DWORD CreationDisposition(DWORD options) {
  if (options & kOptReadOnly)
    return OPEN_EXISTING;
  return (options & kOptTrucExisting) ? CREATE_ALWAYS : OPEN_ALWAYS;
}

DWORD FlagsAndAttributes(DWORD options) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (options & kOptTemporary)
    flags |= FILE_ATTRIBUTE_TEMPORARY;
  if (options & kOptAutoDelete)
    flags |= FILE_FLAG_DELETE_ON_CLOSE;
  if (options & kOptRandomAccess)
    flags |= FILE_FLAG_RANDOM_ACCESS;
  if (options & kOptSequentialScan)
    flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  return flags;
}

} // namespace

TWin32File::TWin32File(TComponent *owner) : TComponent(owner) { SetExclusive(true); }

TWin32File::~TWin32File() {
  try {
    Close();
  } catch (...) {
    // A failed CloseHandle has released the handle already; only an event
    // that raised before the release leaves it to handle_, which closes it.
  }
}

std::string TWin32File::FileMessage(const char *pattern) const {
  return Format(pattern, {fileName_});
}

void TWin32File::Open(const std::string &name, bool readOnly, bool exclusive) {
  // The message takes the requested name, because fileName_ still names the file that is open.
  if (Active())
    throw EWin32FileError(Format("文件 %s 已经打开", {name}));
  fileName_ = name;
  SetReadOnly(readOnly);
  SetExclusive(exclusive);
  InternalOpen();
}

void TWin32File::InternalOpen() {
  if (Active())
    return;
  if (fileName_.empty())
    throw EWin32FileError("文件名没有指定");
  if (ReadOnly() && !IsExistingFile(fileName_))
    throw EWin32FileError(FileMessage("文件 %s 不存在"));
  // The name and options are read for CreateFileA after this hook, so a handler can still change
  // them; the checks above are not repeated.
  DoBeforeOpen();
  size_ = 0;
  position_ = 0;

  // Others may only read while this object holds the file, whatever
  // Exclusive says.
  HANDLE handle = CreateFileA(fileName_.c_str(), DesiredAccess(options_), FILE_SHARE_READ, nullptr,
                              CreationDisposition(options_), FlagsAndAttributes(options_), nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    // Saved before FileMessage builds its string, which could change the last error.
    const DWORD code = GetLastError();
    RaiseFailedCall(FileMessage("打开文件 %s 错误"), code);
  }
  // Owns the handle until the size is known: if the query raises, it closes the handle and handle_
  // stays empty.
  TKernelHandle pending(handle);

  // A size whose low half is all ones is valid when the last error stays 0.
  DWORD sizeHigh = 0;
  // Clears any stale error: a file of 0x1FFFFFFFF bytes returns the low half 0xFFFFFFFF with code
  // 0, and RaiseWin32Error then returns normally.
  SetLastError(0);
  const DWORD sizeLow = GetFileSize(handle, &sizeHigh);
  if (sizeLow == INVALID_FILE_SIZE) {
    const DWORD code = GetLastError();
    RaiseWin32Error(FileMessage("获取文件 %s 大小错误"), code);
  }
  size_ = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;

  handle_.Reset(pending.Release());
  DoAfterOpen();
}

void TWin32File::Close() {
  if (!Active())
    return;
  // An exception from this hook leaves the file open, as the handle is not yet released.
  DoBeforeClose();
  if (!handle_.Close()) {
    const DWORD code = GetLastError();
    RaiseFailedCall(FileMessage("关闭文件 %s 错误"), code);
  }
  DoAfterClose();
}

void TWin32File::SetActive(bool value) {
  if (value == Active())
    return;
  if (value)
    InternalOpen();
  else
    Close();
}

void TWin32File::SetFileName(const std::string &name) {
  Assert(!Active(), kModule, __LINE__);
  fileName_ = name;
}

void TWin32File::SetOption(DWORD mask, bool value) {
  Assert(!Active(), kModule, __LINE__);
  if (value)
    options_ |= mask;
  else
    options_ &= ~mask;
}

// The setters call each other only to clear a bit, and clearing calls no further setter, so the
// recursion ends. From 0x0A, SetReadOnly(true) drops 0x08 and then adds 0x01, giving 0x03.
void TWin32File::SetReadOnly(bool value) {
  Assert(!Active(), kModule, __LINE__);
  if (value) {
    SetAutoDelete(false);
    SetTrucExisting(false);
  }
  SetOption(kOptReadOnly, value);
}

void TWin32File::SetExclusive(bool value) { SetOption(kOptExclusive, value); }

void TWin32File::SetTemporary(bool value) { SetOption(kOptTemporary, value); }

void TWin32File::SetAutoDelete(bool value) {
  Assert(!Active(), kModule, __LINE__);
  if (value)
    SetReadOnly(false);
  SetOption(kOptAutoDelete, value);
}

void TWin32File::SetTrucExisting(bool value) {
  Assert(!Active(), kModule, __LINE__);
  if (value)
    SetReadOnly(false);
  SetOption(kOptTrucExisting, value);
}

void TWin32File::SetRandomAccess(bool value) {
  Assert(!Active(), kModule, __LINE__);
  if (value)
    SetSequentialScan(false);
  SetOption(kOptRandomAccess, value);
}

void TWin32File::SetSequentialScan(bool value) {
  Assert(!Active(), kModule, __LINE__);
  if (value)
    SetRandomAccess(false);
  SetOption(kOptSequentialScan, value);
}

void TWin32File::CopySettings(const TWin32File *source) {
  if (source == nullptr)
    return;
  // Goes first because its assertion is the only check that this file is closed; the option word
  // below is written directly.
  SetFileName(source->fileName_);
  options_ = source->options_;
  OnBeforeOpen = source->OnBeforeOpen;
  OnAfterOpen = source->OnAfterOpen;
  OnBeforeClose = source->OnBeforeClose;
  OnAfterClose = source->OnAfterClose;
}

void TWin32File::DoBeforeOpen() {
  // Calling an empty std::function would throw, so each hook tests its callback first.
  if (OnBeforeOpen)
    OnBeforeOpen(this);
}

void TWin32File::DoAfterOpen() {
  if (OnAfterOpen)
    OnAfterOpen(this);
}

void TWin32File::DoBeforeClose() {
  if (OnBeforeClose)
    OnBeforeClose(this);
}

void TWin32File::DoAfterClose() {
  if (OnAfterClose)
    OnAfterClose(this);
}

} // namespace kestrin
