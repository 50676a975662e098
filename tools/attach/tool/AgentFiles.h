// AgentFiles: the files a run leaves in the target's temporary folder or
// beside a snapshot when the process ends in the middle of it, which the
// tool removes once the process is known to be gone. The tool names them
// itself, from the process id, its own arguments and the run's thread
// (never by what comes through the pipe: the process holds the other end,
// and a hostile one could name any file the tool may delete):
//   snapshot  the log's full name, ".", the process id, ".part" (the agent
//             writes the log there and renames it when complete)
//   compare   the comparison's logs in the temporary folder
//             (AttachProtocol.h, TCompareLog), and the index of the library
//             the agent called: a file of the index's name (MMDDhhmm...TMP,
//             foundation/VonkLib.h) that came into the temporary folder
//             during the run and begins as an index does (or is empty, made
//             a moment before the process ended). The library names and
//             holds it; a live process's index cannot be deleted, as the
//             library shares no deletion.
// The temporary folder is the tool's: when the process's is another, its
// later log is removed by the next comparison's agent (the agent's
// RemoveOrphanedLogs), its index by no one.
#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "tools/attach/protocol/AttachProtocol.h"
#include "tools/attach/tool/RemoteAgent.h"

namespace kestrin_attach {

class TAgentFiles {
public:
  // For a run of Command in Target; a comparison notes the index files of
  // the temporary folder now, before the run starts.
  TAgentFiles(const TTargetProcess &target, TAttachCommand command);
  // Removes the files when the process has ended.
  ~TAgentFiles();
  TAgentFiles(const TAgentFiles &) = delete;
  TAgentFiles &operator=(const TAgentFiles &) = delete;

  // The run on the log File (a full name) has started on thread RunThread.
  void Started(const std::string &file, DWORD runThread);
  // The agent said it is about to create its file.
  void Announced() noexcept { announced_ = true; }

private:
  std::set<std::string> IndexFiles() const;

  const TTargetProcess &target_;
  bool compare_;
  std::string temp_;
  std::set<std::string> indexesBefore_;
  std::vector<std::string> names_;
  bool announced_ = false;
};

} // namespace kestrin_attach
