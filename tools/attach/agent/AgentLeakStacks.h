// AgentLeakStacks: the stacks of a comparison's leaked blocks, named in the
// process where their modules are loaded, for the tool (BlockStacks, Stacks,
// FrameNames of AttachProtocol.h). Each distinct stack goes once, and each
// distinct return address is named once (kestrin_symbols.h: DWARF, a PDB,
// the COFF symbols or the nearest export, module and offset at least).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/attach/agent/AgentChannel.h"
#include "tools/attach/agent/AgentTraceTable.h"
#include "tools/attach/protocol/AttachProtocol.h"

namespace kestrin_agent {

// Sends the recorded stacks of the leaks (their heaps' entries, as the
// comparison noted them). False when the tool is gone or memory is out.
bool SendLeakStacks(TTraceTable &table, const kestrin_attach::TAttachBlockHeap *leaks,
                    std::size_t count, TAgentChannel &channel) noexcept;

// Whether a frame named Symbol lies in the allocator's own code: the
// system's heap and C run-time modules, or a C run-time's allocation
// function or the C++ run-time's operator new linked into the program.
bool InAllocator(const char *module, const char *function) noexcept;

} // namespace kestrin_agent
