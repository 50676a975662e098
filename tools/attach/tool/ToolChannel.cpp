// The tool's end of the pipe (ToolChannel.h).
#include "tools/attach/tool/ToolChannel.h"

#include <cstring>

#include "tools/attach/tool/RemoteAgent.h"

namespace kestrin_attach {

namespace {

// A name no earlier run used. It need not be secret: the pipe has a single
// instance, created here first (or the call fails), and this process opens
// its only client end at once; a process that came before is refused.
std::string PipeName() {
  // The number of earlier calls in this process keeps names apart even if two calls read the same
  // counter value, and InterlockedIncrement gives concurrent callers different numbers.
  static LONG runs = 0;
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  char name[96];
  std::snprintf(name, sizeof(name), "\\\\.\\pipe\\KestrinAttach-%lu-%lu-%08lX%08lX",
                GetCurrentProcessId(), static_cast<unsigned long>(InterlockedIncrement(&runs)),
                static_cast<unsigned long>(counter.HighPart),
                static_cast<unsigned long>(counter.LowPart));
  return name;
}

// The server end is overlapped because Next starts a read and then waits on an event for a limited
// time. No ConnectNamedPipe call is needed, since OpenClient connects to the one listening
// instance. Message mode keeps each write of the agent a separate read here.
kestrin::TKernelHandle CreateServer(const std::string &name) {
  kestrin::TKernelHandle server(CreateNamedPipeA(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kMaxAttachMessage, kMaxAttachMessage, 0, nullptr));
  if (server.Empty())
    RaiseAttachError("cannot create the pipe " + name, GetLastError());
  return server;
}

// The client is opened without FILE_FLAG_OVERLAPPED, so reads and writes on it block, unlike those
// on the server end.
kestrin::TKernelHandle OpenClient(const std::string &name) {
  kestrin::TKernelHandle client(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  if (client.Empty())
    RaiseAttachError("cannot open the pipe " + name, GetLastError());
  // CreateFileA opens a pipe's client end in byte read mode even when the pipe is of message type,
  // so message reads have to be switched on here.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(client.Get(), &mode, nullptr, nullptr))
    RaiseAttachError("cannot set up the pipe " + name, GetLastError());
  return client;
}

} // namespace

// Records lie back to back, each a TAttachLineOp followed by Length bytes of text. They are
// applied in order, so an index refers to the list as the records before it left it. When a later
// record raises, the lines already applied stay in the report.
void ApplyLineOps(const std::string &payload, std::vector<std::string> &report) {
  std::size_t at = 0;
  while (at < payload.size()) {
    TAttachLineOp op = {};
    // As at never passes payload.size(), the subtraction cannot wrap, whereas adding a received
    // length to at could overflow.
    if (payload.size() - at < sizeof(op))
      RaiseAttachError("the agent sent a cut report line");
    // The texts have any length, so a record can start at an unaligned offset; it is copied out
    // rather than read in place.
    std::memcpy(&op, payload.data() + at, sizeof(op));
    at += sizeof(op);
    if (op.Length > payload.size() - at)
      RaiseAttachError("the agent sent a report line longer than its message");
    std::string line = payload.substr(at, op.Length);
    at += op.Length;
    // With two lines in the report, index 0 inserts in front, 2 puts the line at the end, and 3 or
    // a negative index other than kAttachAppend raises.
    if (op.Index == kAttachAppend)
      report.push_back(std::move(line));
    else if (op.Index >= 0 && static_cast<std::size_t>(op.Index) <= report.size())
      report.insert(report.begin() + op.Index, std::move(line));
    else
      RaiseAttachError("the agent sent a report line for position " + std::to_string(op.Index));
  }
}

// Members are initialised in the order the class declares them: the name first, then the server,
// then the client that connects to it. Reordering the declarations would break this.
TToolChannel::TToolChannel()
    : name_(PipeName()), server_(CreateServer(name_)), client_(OpenClient(name_)),
      event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  if (event_.Empty())
    RaiseAttachError("cannot create an event", GetLastError());
  // The buffer gets its full size once and must not be resized while a read is pending, because
  // the system writes straight into it.
  buffer_.resize(kMaxAttachMessage);
  overlapped_.hEvent = event_.Get();
}

TToolChannel::~TToolChannel() {
  if (!pending_)
    return;
  DWORD bytes = 0;
  // CancelIo reaches only I/O started by the calling thread, so the channel has to be destroyed on
  // the thread that called Next.
  CancelIo(server_.Get());
  GetOverlappedResult(server_.Get(), &overlapped_, &bytes, TRUE);
}

// At most one read is outstanding, and pending_ carries it from call to call. A call that times
// out leaves the read running and the next call waits for that same read, so no message is lost or
// read twice.
TToolChannel::TNext TToolChannel::Next(DWORD wait, TAttachKind &kind, std::string &payload) {
  if (!pending_) {
    ResetEvent(event_.Get());
    // A read that finishes at once also signals the event, so immediate and delayed completion
    // take the same path through the wait below.
    if (!ReadFile(server_.Get(), &buffer_[0], kMaxAttachMessage, nullptr, &overlapped_)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED)
        return TNext::Closed;
      // ERROR_MORE_DATA means that the message did not fit the buffer; it is let through so that
      // Completed reports it with the size limit.
      if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA)
        RaiseAttachError("cannot read from the agent", code);
    }
    pending_ = true;
  }
  if (WaitForSingleObject(event_.Get(), wait) != WAIT_OBJECT_0)
    return TNext::Waiting;
  return Completed(kind, payload);
}

TToolChannel::TNext TToolChannel::Completed(TAttachKind &kind, std::string &payload) {
  DWORD bytes = 0;
  const bool read = GetOverlappedResult(server_.Get(), &overlapped_, &bytes, FALSE) != FALSE;
  // Cleared before anything can raise: the read is over, so the destructor has nothing to cancel
  // and a later Next starts a new one.
  pending_ = false;
  if (!read) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED)
      return TNext::Closed;
    if (code == ERROR_MORE_DATA)
      RaiseAttachError("the agent sent a message longer than " + std::to_string(kMaxAttachMessage) +
                       " bytes");
    RaiseAttachError("cannot read from the agent", code);
  }
  TAttachMessage header = {};
  // This test must precede the length comparison, where bytes - sizeof(header) would wrap around
  // for a shorter message.
  if (bytes < sizeof(header))
    RaiseAttachError("the agent sent a message of " + std::to_string(bytes) + " bytes");
  std::memcpy(&header, buffer_.data(), sizeof(header));
  if (header.Length != bytes - sizeof(header))
    RaiseAttachError("the agent's message says " + std::to_string(header.Length) +
                     " bytes and holds " + std::to_string(bytes - sizeof(header)));
  kind = static_cast<TAttachKind>(header.Kind);
  payload.assign(buffer_.data() + sizeof(header), header.Length);
  return TNext::Message;
}

} // namespace kestrin_attach
