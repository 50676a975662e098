// ToolChannel: the tool's end of the run's pipe (AttachProtocol.h). It makes
// the pipe and its client end, which goes to the target, and hands out the
// agent's messages one by one, each checked against the bytes delivered, with
// a bounded wait so that the tool stays in charge of time whatever the target
// does.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/Handles.h"
#include "tools/attach/protocol/AttachProtocol.h"

namespace kestrin_attach {

// Applies a Lines payload (TAttachLineOp records) to Report, checking every
// record against the payload's size and every index against the list;
// raises TAttachError on the first that does not fit.
void ApplyLineOps(const std::string &payload, std::vector<std::string> &report);

class TToolChannel {
public:
  // Raises TAttachError when the pipe cannot be made.
  TToolChannel();
  // Cancels a read still pending and waits for it, so the buffer outlives it.
  ~TToolChannel();
  TToolChannel(const TToolChannel &) = delete;
  TToolChannel &operator=(const TToolChannel &) = delete;

  // The client end, for the target.
  kestrin::TKernelHandle TakeClient() noexcept { return std::move(client_); }

  enum class TNext { Message, Waiting, Closed };
  // Waits at most Wait ms for the next message. Message: Kind and Payload
  // hold it. Waiting: nothing came. Closed: the agent's end is gone (the run's
  // thread ended, or the process). Raises on a malformed message.
  TNext Next(DWORD wait, TAttachKind &kind, std::string &payload);

private:
  TNext Completed(TAttachKind &kind, std::string &payload);

  std::string name_;
  kestrin::TKernelHandle server_;
  kestrin::TKernelHandle client_;
  kestrin::TKernelHandle event_;
  OVERLAPPED overlapped_ = {};
  bool pending_ = false;
  std::string buffer_;
};

} // namespace kestrin_attach
