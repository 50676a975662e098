// AgentChannel: the agent's end of the run's pipe (AttachProtocol.h). It
// owns the pipe handle the tool put into this process, checks the request,
// sends progress, the report list's operations and the outcome, and knows
// when the tool has gone. Its message buffer is a page block of its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "framework/Handles.h"
#include "kestrin.h"
#include "tools/attach/agent/AgentSupport.h"
#include "tools/attach/protocol/AttachProtocol.h"

namespace kestrin_agent {

class TAgentChannel {
public:
  // Takes Pipe over: it is closed when the channel goes.
  explicit TAgentChannel(HANDLE pipe) noexcept;
  ~TAgentChannel();
  TAgentChannel(const TAgentChannel &) = delete;
  TAgentChannel &operator=(const TAgentChannel &) = delete;

  bool Ready() const noexcept { return buffer_ != nullptr; }
  // Checks the form of the run's request and gives its log's name in this
  // process's code page; false with Error set (a name without an exact
  // form there among them).
  static bool CheckRequest(const kestrin_attach::TAttachRequest &request,
                           char (&logName)[kestrin_attach::kMaxAttachAnsiPath],
                           TAgentError &error) noexcept;
  // Sends one message; false when the tool is gone.
  bool Send(kestrin_attach::TAttachKind kind, const void *payload, std::uint32_t length) noexcept;
  bool SendError(const TAgentError &error) noexcept;
  // A progress message at most every quarter second (the first at once);
  // false when the tool is gone.
  bool Progress(kestrin_attach::TAttachPhase phase, std::uint32_t blocks) noexcept;
  bool ToolGone() noexcept;

  // The report list's operations, batched into Lines messages.
  bool QueueLine(std::int32_t index, const char *text, std::uint32_t length) noexcept;
  bool FlushLines() noexcept;

private:
  kestrin::TKernelHandle pipe_;
  char *buffer_;
  std::uint32_t batched_ = 0; // payload bytes of the pending Lines message
  DWORD lastProgress_;
};

// IKestrinLines over the channel: every Add and Insert goes to the tool, which
// keeps the list; only the count is kept here, so a long report costs the
// target no memory.
class TRemoteLines {
public:
  // Watch, when not null, is shown every line sent.
  using TLineWatch = void (*)(void *context, const char *text, int length);
  explicit TRemoteLines(TAgentChannel &channel, TLineWatch watch = nullptr,
                        void *context = nullptr) noexcept;
  IKestrinLines *Interface() noexcept { return &object_.header; }
  int Count() const noexcept { return count_; }

private:
  struct Object {
    IKestrinLines header;
    TRemoteLines *self;
  };
  static TRemoteLines &Of(IKestrinLines *lines) noexcept {
    return *reinterpret_cast<Object *>(lines)->self;
  }
  static HRESULT __stdcall QueryInterface(IKestrinLines *, REFIID, void **object);
  static ULONG __stdcall AddRef(IKestrinLines *);
  static ULONG __stdcall Release(IKestrinLines *);
  static HRESULT __stdcall GetCount(IKestrinLines *lines, int *count);
  static HRESULT __stdcall Add(IKestrinLines *lines, const char *text, int length);
  static HRESULT __stdcall Insert(IKestrinLines *lines, int index, const char *text, int length);
  static HRESULT __stdcall UpdateBracket(IKestrinLines *);
  static const IKestrinLinesVtbl kTable;

  Object object_;
  TAgentChannel &channel_;
  TLineWatch watch_;
  void *watchContext_;
  int count_ = 0;
};

constexpr std::size_t kAgentBatchRoom = kestrin_attach::kMaxAttachMessage - sizeof(kestrin_attach::TAttachMessage);

// Records of one kind, packed into as few messages as fit; a record never
// spans two.
class TAgentBatch {
public:
  TAgentBatch(TAgentChannel &channel, kestrin_attach::TAttachKind kind) noexcept
      : channel_(channel), kind_(kind), buffer_(static_cast<char *>(TakePages(kAgentBatchRoom))) {}
  ~TAgentBatch() { GivePages(buffer_); }
  TAgentBatch(const TAgentBatch &) = delete;
  TAgentBatch &operator=(const TAgentBatch &) = delete;

  // A record of a head and a tail; false when the tool is gone or memory out.
  bool Add(const void *head, std::size_t headBytes, const void *tail, std::size_t tailBytes) noexcept {
    if (buffer_ == nullptr)
      return false;
    if (used_ + headBytes + tailBytes > kAgentBatchRoom && !Flush())
      return false;
    std::memcpy(buffer_ + used_, head, headBytes);
    if (tailBytes != 0)
      std::memcpy(buffer_ + used_ + headBytes, tail, tailBytes);
    used_ += headBytes + tailBytes;
    return true;
  }
  bool Flush() noexcept {
    if (used_ == 0)
      return buffer_ != nullptr;
    const bool sent = channel_.Send(kind_, buffer_, static_cast<std::uint32_t>(used_));
    used_ = 0;
    return sent;
  }

private:
  TAgentChannel &channel_;
  kestrin_attach::TAttachKind kind_;
  char *buffer_;
  std::size_t used_ = 0;
};

} // namespace kestrin_agent
