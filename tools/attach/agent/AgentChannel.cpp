// The agent's end of the pipe and the report list over it (AgentChannel.h).
#include "tools/attach/agent/AgentChannel.h"

#include <cstring>

namespace kestrin_agent {

using namespace kestrin_attach;

namespace {

constexpr std::uint32_t kHeader = sizeof(TAttachMessage);
constexpr std::uint32_t kProgressInterval = 250; // ms

bool Terminated(const wchar_t *text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (text[i] == L'\0')
      return true;
  return false;
}

} // namespace

// Setting lastProgress_ one interval back lets the first Progress call send at once. The buffer
// may be null when memory is out, so Ready must be checked before anything is sent.
TAgentChannel::TAgentChannel(HANDLE pipe) noexcept
    : pipe_(pipe), buffer_(static_cast<char *>(TakePages(kMaxAttachMessage))),
      lastProgress_(GetTickCount() - kProgressInterval) {}

TAgentChannel::~TAgentChannel() { GivePages(buffer_); }

bool TAgentChannel::CheckRequest(const TAttachRequest &request,
                                 char (&logName)[kMaxAttachAnsiPath], TAgentError &error) noexcept {
  if (request.Magic != kAttachMagic || request.Version != kAttachVersion ||
      (request.Command != static_cast<std::uint32_t>(TAttachCommand::Snapshot) &&
       request.Command != static_cast<std::uint32_t>(TAttachCommand::Compare) &&
       request.Command != static_cast<std::uint32_t>(TAttachCommand::CompareWhole) &&
       request.Command != static_cast<std::uint32_t>(TAttachCommand::Stop)) ||
      (request.Flags & ~kAttachFlags) != 0 ||
      ((request.Flags & kAttachStacks) != 0 &&
       (request.StacksFor == 0 || request.StacksFor > kMostStacksFor)) ||
      !Terminated(request.LogName, kMaxAttachPath)) {
    error.Set("the request is malformed (a KestrinAttach.exe of another version?)");
    return false;
  }
  BOOL inexact = FALSE;
  if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, request.LogName, -1, logName,
                          sizeof(logName), nullptr, &inexact) == 0 ||
      inexact) {
    logName[0] = '\0';
    error.SetAboutWide(
        "the file name ", request.LogName,
        " cannot be written in the process's code page: name a file in its characters");
    return false;
  }
  return true;
}

bool TAgentChannel::Send(TAttachKind kind, const void *payload, std::uint32_t length) noexcept {
  // A payload that is too long is cut to what the buffer holds behind the header, and the call can
  // still succeed.
  if (length > kMaxAttachMessage - kHeader)
    length = kMaxAttachMessage - kHeader;
  // Lines batched so far go first; they share the buffer.
  if (kind != TAttachKind::Lines && !FlushLines())
    return false;
  const TAttachMessage header = {static_cast<std::uint32_t>(kind), length};
  std::memcpy(buffer_, &header, kHeader);
  // FlushLines passes the batch where it already lies, right behind the header, so only the header
  // has to be written then.
  if (payload != buffer_ + kHeader)
    std::memmove(buffer_ + kHeader, payload, length);
  DWORD written = 0;
  // A message written only in part counts as a failure too.
  return WriteFile(pipe_.Get(), buffer_, kHeader + length, &written, nullptr) &&
         written == kHeader + length;
}

bool TAgentChannel::SendError(const TAgentError &error) noexcept {
  return Send(TAttachKind::Error, error.Text(), static_cast<std::uint32_t>(error.Bytes()));
}

bool TAgentChannel::Progress(TAttachPhase phase, std::uint32_t blocks) noexcept {
  const DWORD now = GetTickCount();
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  // Inside the interval nothing is sent, but the pipe is still probed, so a caller learns of a
  // lost tool on every call.
  if (now - lastProgress_ < kProgressInterval)
    return !ToolGone();
  lastProgress_ = now;
  const TAttachProgress progress = {static_cast<std::uint32_t>(phase), blocks};
  return Send(TAttachKind::Progress, &progress, sizeof(progress));
}

bool TAgentChannel::ToolGone() noexcept {
  DWORD available = 0;
  // With no buffer given, the peek takes nothing out of the pipe; only its failure matters, and
  // any failure counts as the tool being gone.
  return !PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, &available, nullptr);
}

bool TAgentChannel::QueueLine(std::int32_t index, const char *text, std::uint32_t length) noexcept {
  // The longest text that fits in an otherwise empty message together with its line record. This
  // bound guarantees that the line fits once the batch has been flushed.
  const std::uint32_t room = kMaxAttachMessage - kHeader - sizeof(TAttachLineOp);
  if (length > room) // no line of the report comes near this
    length = room;
  if (batched_ + sizeof(TAttachLineOp) + length > kMaxAttachMessage - kHeader && !FlushLines())
    return false;
  const TAttachLineOp op = {index, length};
  // Records are packed without padding, so this address may be unaligned; memcpy copes with that.
  char *at = buffer_ + kHeader + batched_;
  std::memcpy(at, &op, sizeof(op));
  std::memcpy(at + sizeof(op), text, length);
  batched_ += sizeof(op) + length;
  return true;
}

bool TAgentChannel::FlushLines() noexcept {
  // An empty batch sends no message. Send calls this for every kind but Lines, so the Send below
  // does not come back here.
  if (batched_ == 0)
    return true;
  const std::uint32_t length = batched_;
  // The batch is given up whether or not the send succeeds; its bytes stay in the buffer for Send
  // to use in place.
  batched_ = 0;
  return Send(TAttachKind::Lines, buffer_ + kHeader, length);
}

// --- the report list ----------------------------------------------------------

const IKestrinLinesVtbl TRemoteLines::kTable = {
    &TRemoteLines::QueryInterface, &TRemoteLines::AddRef,       &TRemoteLines::Release,
    &TRemoteLines::GetCount,       &TRemoteLines::Add,          &TRemoteLines::Insert,
    &TRemoteLines::UpdateBracket,  &TRemoteLines::UpdateBracket};

TRemoteLines::TRemoteLines(TAgentChannel &channel, TLineWatch watch, void *context) noexcept
    : channel_(channel), watch_(watch), watchContext_(context) {
  // The header is the first member of Object, which lets Of turn the interface pointer back into
  // the Object and reach self.
  object_.header.lpVtbl = &kTable;
  object_.self = this;
}

HRESULT __stdcall TRemoteLines::QueryInterface(IKestrinLines *, REFIID, void **object) {
  *object = nullptr;
  return E_NOINTERFACE;
}
// References are not counted: the object lives as long as its C++ owner keeps it, and Release
// never destroys it.
ULONG __stdcall TRemoteLines::AddRef(IKestrinLines *) { return 1; }
ULONG __stdcall TRemoteLines::Release(IKestrinLines *) { return 1; }
// Fills the last two slots of the table; brackets are not passed on to the tool.
HRESULT __stdcall TRemoteLines::UpdateBracket(IKestrinLines *) { return S_OK; }

HRESULT __stdcall TRemoteLines::GetCount(IKestrinLines *lines, int *count) {
  *count = Of(lines).count_;
  return S_OK;
}

HRESULT __stdcall TRemoteLines::Add(IKestrinLines *lines, const char *text, int length) {
  return Insert(lines, Of(lines).count_, text, length);
}

// A failed send (the tool has gone) fails the list, which ends the comparison.
HRESULT __stdcall TRemoteLines::Insert(IKestrinLines *lines, int index, const char *text,
                                       int length) {
  TRemoteLines &self = Of(lines);
  if (index < 0 || index > self.count_ || length < 0)
    return E_INVALIDARG;
  // An insert at the end travels as kAttachAppend; with 5 lines, index 5 becomes an append while
  // index 4 is sent as it is.
  const std::int32_t at = index == self.count_ ? kAttachAppend : index;
  if (!self.channel_.QueueLine(at, text, static_cast<std::uint32_t>(length)))
    return HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE);
  // The watch sees a line only after it was queued, and gets the caller's full text.
  if (self.watch_ != nullptr)
    self.watch_(self.watchContext_, text, length);
  // Counting only queued lines keeps the index check and the append test in step with what was
  // handed to the channel.
  ++self.count_;
  return S_OK;
}

} // namespace kestrin_agent
