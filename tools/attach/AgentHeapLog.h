// AgentHeapLog: the agent's allocation log of the process it runs in. The
// walk takes every heap of the process, one heap at a time under that heap's
// lock, and copies the busy blocks into the agent's own pages; only then is the log written, so nothing the writer does (file
// calls may allocate on the process heap) can change a heap being walked.
#pragma once

#include <windows.h>

#include <cstdint>

#include "tools/attach/AgentSupport.h"
#include "tools/attach/AttachProtocol.h"

namespace kestrin_agent {

struct TBlock {
  std::uint32_t Address;
  std::uint32_t Size;
};

// Told how far the walk or the write has come, between heaps and every few
// thousand lines; returns false to stop (the tool has gone).
class TProgressSink {
public:
  virtual bool Progress(kestrin_attach::TAttachPhase phase, std::uint32_t blocks) noexcept = 0;

protected:
  ~TProgressSink() = default;
};

// Appends the busy blocks of every heap of the process to Blocks; Heaps
// receives the number of heaps walked. False with Error set when memory is
// out or the sink stopped the walk.
bool WalkProcessHeaps(TAgentArray<TBlock> &blocks, std::uint32_t &heaps, TProgressSink &sink,
                      TAgentError &error) noexcept;

// Writes the log to FileName: one line per block, "%08X\t%8u \r\n", then
// the owner line naming Owner. With CreateNew the file must not exist yet. On failure the file is removed and
// Error says why.
bool WriteHeapLog(const char *fileName, bool createNew, const kestrin_attach::TLogOwner &owner,
                  const TAgentArray<TBlock> &blocks, TProgressSink &sink,
                  TAgentError &error) noexcept;

} // namespace kestrin_agent
