// VonkWin: the Win32 file layer. TWin32File is the library's file object over
// the Win32 file-handle calls (open options, four events around open and
// close, 64-bit size and position, positioned reads and writes, text lines);
// EWin32Error and EWin32FileError are its exceptions, RaiseWin32Error turns a
// failed system call into one, IsExistingFile probes for a file. The private
// heap and TCommon32bArray come with this module from VonkWinHeap.h.
// Names and texts are byte strings in the process's ANSI code page (GBK).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "framework/Component.h"
#include "framework/Exceptions.h"
#include "framework/Handles.h"
#include "framework/SysUtils.h"
#include "win32file/VonkWinHeap.h"

namespace kestrin {

// ---------------------------------------------------------------------------
// Errors

// A failed system call: the library's message, then "错误号：" with the
// system's error number and "错误信息：" with the system's text.
class EWin32Error : public Exception {
public:
  EWin32Error(std::string message, DWORD errorCode)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  DWORD ErrorCode() const noexcept { return errorCode_; }
  const char *ClassName() const noexcept override { return "EWin32Error"; }
  unsigned long SystemErrorCode() const noexcept override { return errorCode_; }

private:
  DWORD errorCode_;
};

// A condition the file object checks itself (no name, not open, read-only,
// bad argument). Its ErrorCode is always 0, and no failed system call is ever
// raised as this class.
class EWin32FileError : public EWin32Error {
public:
  explicit EWin32FileError(std::string message) : EWin32Error(std::move(message), 0) {}
  const char *ClassName() const noexcept override { return "EWin32FileError"; }
};

// The texts of a failed call come from framework/SysUtils.h:
// SystemErrorMessage(Code) is the system's own text, trimmed; FailedCallText
// (Message, Code) the three lines of Message, "错误号：" and "错误信息：".

// Raises EWin32Error(FailedCallText(Message, Code), Code), except that a
// Code of 0 means "no failure" and returns normally. Capture the code with
// GetLastError right after the failing call and pass it here.
void RaiseWin32Error(const std::string &message, DWORD code);

// The same with the calling thread's last error, read on entry: nothing that
// can change it may run between the failing call and this one.
void RaiseWin32Error(const std::string &message);

// True when a directory search for Name finds an entry and that first entry is
// not a directory. Name is a search pattern (wildcards work as the system's
// search treats them); an empty or unsearchable name is false. Never raises.
bool IsExistingFile(const std::string &name);

// ---------------------------------------------------------------------------
// The file object

class TWin32File;

// Called with the file object that fires the event.
using TNotifyEvent = std::function<void(TWin32File *sender)>;

// A class reference: creates an object of some TWin32File class with the given
// owner (which may be null). Win32FileClass<T>() gives the one of class T.
using TWin32FileClass = TWin32File *(*)(TComponent *owner);

template <class T> TWin32File *CreateWin32File(TComponent *owner) { return new T(owner); }
template <class T> constexpr TWin32FileClass Win32FileClass() { return &CreateWin32File<T>; }

// Option bits of TWin32File::Options.
enum : DWORD {
  kOptReadOnly = 0x01,
  kOptExclusive = 0x02,
  kOptTemporary = 0x04,
  kOptAutoDelete = 0x08,
  kOptTrucExisting = 0x10,
  kOptRandomAccess = 0x20,
  kOptSequentialScan = 0x40,
};

// The file is open exactly while Handle() is not 0; FileName and the options
// change only while it is closed (their setters assert that). Size and
// Position are 64-bit, Position always equals the handle's file pointer, and
// both keep their last values after Close. One thread at a time.
//
// Opening: Open or InternalOpen or Active(true) maps the options onto
// CreateFileA: ReadOnly -> read access and the file must exist; otherwise read
// and write access, created if missing (TrucExisting: created or cut to 0).
// The share mode is always read-only sharing, so two objects may hold one
// file open together only when both opened it read-only. Temporary,
// AutoDelete (the system deletes the file when its last handle closes),
// RandomAccess and SequentialScan become the matching attribute and flags.
//
// Events: opening fires OnBeforeOpen, opens and reads the size, then fires
// OnAfterOpen; closing fires OnBeforeClose, releases the handle, then fires
// OnAfterClose. Calls that change nothing (opening an open file, closing a
// closed one) fire nothing. Descendants may override the Do* hooks instead.
class TWin32File : public TComponent {
public:
  // Closed, no name, no callbacks, Exclusive set and every other option clear.
  explicit TWin32File(TComponent *owner);
  // Closes the file. A failure of that close is swallowed: the handle is
  // released and the object destroyed all the same (call Close first to see
  // the error). While destroying, the events fire but overridden Do* hooks of
  // a descendant are no longer reached.
  ~TWin32File() override;

  // --- Open and close

  // Opens Name with the given ReadOnly and Exclusive (through their setters).
  // On an open file: EWin32FileError "文件 <Name> 已经打开", nothing changes.
  void Open(const std::string &name, bool readOnly, bool exclusive);
  // Opens FileName with the current options; nothing when already open.
  // Raises EWin32FileError "文件名没有指定" (no name), "文件 %s 不存在"
  // (read-only open of a missing file or a directory, before any event), or
  // EWin32Error "打开文件 %s 错误" / "获取文件 %s 大小错误" from the system.
  // Any failure leaves the file closed, except one from OnAfterOpen.
  void InternalOpen();
  // Closes the file; nothing when closed. A failed CloseHandle raises
  // EWin32Error "关闭文件 %s 错误"; the file counts as closed then, and
  // OnAfterClose is not fired.
  void Close();

  bool Active() const { return !handle_.Empty(); }
  // True opens (InternalOpen) a closed file, false closes an open one.
  void SetActive(bool value);

  HANDLE Handle() const { return handle_.Get(); }
  std::uint64_t Size() const { return size_; }
  std::uint64_t Position() const { return position_; }
  // Position >= Size; works on a closed file with the values kept from the
  // last open.
  bool Eof() const { return position_ >= size_; }

  // --- Settings

  const std::string &FileName() const { return fileName_; }
  void SetFileName(const std::string &name);

  DWORD Options() const { return options_; }
  bool ReadOnly() const { return (options_ & kOptReadOnly) != 0; }
  bool Exclusive() const { return (options_ & kOptExclusive) != 0; }
  bool Temporary() const { return (options_ & kOptTemporary) != 0; }
  bool AutoDelete() const { return (options_ & kOptAutoDelete) != 0; }
  bool TrucExisting() const { return (options_ & kOptTrucExisting) != 0; }
  bool RandomAccess() const { return (options_ & kOptRandomAccess) != 0; }
  bool SequentialScan() const { return (options_ & kOptSequentialScan) != 0; }

  // Each asserts that the file is closed. Setting ReadOnly clears AutoDelete
  // and TrucExisting; setting either of those clears ReadOnly; RandomAccess
  // and SequentialScan clear each other. Clearing touches only its own bit.
  void SetReadOnly(bool value);
  void SetExclusive(bool value);
  void SetTemporary(bool value);
  void SetAutoDelete(bool value);
  void SetTrucExisting(bool value);
  void SetRandomAccess(bool value);
  void SetSequentialScan(bool value);

  // FileName (through its setter, so this file must be closed), the option
  // word as it stands (no setter rules) and the four callbacks of Source.
  // Nothing when Source is null; handle, size, position are not copied.
  void CopySettings(const TWin32File *source);

  TNotifyEvent OnBeforeOpen;
  TNotifyEvent OnAfterOpen;
  TNotifyEvent OnBeforeClose;
  TNotifyEvent OnAfterClose;

  // --- Positioned I/O (VonkWinRead.cpp)

  // Reads up to Count bytes at Position and moves it on by what was read;
  // fewer (0 at the end) is no error. "文件 %s 没有打开" when closed, "参数错误"
  // for a negative Count, EWin32Error "读文件 %s 错误" from the system.
  virtual std::int32_t Read(void *buffer, std::int32_t count);
  // Writes Count bytes at Position, moves it on and raises Size to it when it
  // passes the end. "没有打开", "文件 %s 以只读方式打开，不能写" (nothing
  // written), "参数错误" for a negative Count, EWin32Error "写文件 %s 错误".
  virtual std::int32_t Write(const void *buffer, std::int32_t count);
  // Moves to OffsetHigh * 2^32 + OffsetLow (signed) from the start (origin 0),
  // Position (1) or Size (2); returns the new Position's low half. Moving to
  // where the file stands makes no system call. "参数错误" for another origin;
  // EWin32Error "移动文件 %s 指针错误" (for instance before the start), with
  // Position unchanged.
  virtual std::uint32_t Seek(std::uint32_t offsetLow, std::int32_t offsetHigh,
                             std::uint16_t origin);
  // Seeks to the new size and sets the end of the file there; Position stays
  // at the new size. EWin32Error "设置文件 %s 大小错误" when the system refuses
  // (a read-only file, for one).
  virtual void SetSize(std::uint32_t sizeLow, std::uint32_t sizeHigh);

  // Reads exactly Count bytes (nothing at all for 0, even when closed), else
  // EWin32FileError "读文件 %s 长度不对" with Position moved by what was read.
  void ReadBuffer(void *buffer, std::int32_t count);
  // Flushes the system's buffers; the outcome is not examined.
  void Flush();
  // "文件 %s 没有打开" when the file is closed.
  void CheckActive() const;
  // "文件 %s 以只读方式打开，不能写" when ReadOnly is set.
  void CheckWritable() const;

  // Reads the next line at Position into Line and returns its length. A line
  // ends with CR LF or a CR alone (a bare LF is an ordinary byte); the end is
  // not part of the line and Position is left just past it. The last line may
  // have no end. At or past Size: an empty line, nothing moves. Works on the
  // full 64-bit Position and Size, in reads of at most 256 bytes.
  std::int32_t ReadLn(std::string &line);

protected:
  virtual void DoBeforeOpen();
  virtual void DoAfterOpen();
  virtual void DoBeforeClose();
  virtual void DoAfterClose();

private:
  // The file's name in a message pattern with one %s.
  std::string FileMessage(const char *pattern) const;
  // For a call whose result says it failed: RaiseWin32Error, and when the
  // system left the last error at 0, EWin32Error with number 0 and an empty
  // system text, so that a failure never passes as success.
  [[noreturn]] static void RaiseFailedCall(const std::string &message, DWORD code);
  void SetOption(DWORD mask, bool value);

  TKernelHandle handle_{nullptr};
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::string fileName_;
  DWORD options_ = kOptExclusive;
};

} // namespace kestrin
