// RunFolder: a temporary folder of the run's own for the files a console tool
// and the library it calls make while they compare: the residual logs of the
// pairing, the library's index, the demo's logs. The process's temporary
// folder (TMP and TEMP) points there while the owner lives, so the
// library's index lands there too.
//   %TEMP%\KestrinRun-PROCESS-STARTTIME\   (decimal id, the start time as
//                                            16 hexadecimal digits)
// The owner removes it with its files, and so does an interrupt's clean-up
// (ConsoleInterrupt.h) while the owner lives. A run that was
// killed cannot; the next run of any of the tools removes every such folder
// whose process has ended (its files of the shapes named below only).
#pragma once

#include <string>

#include "tools/console/ConsoleInterrupt.h"

namespace kestrin_console {

// True for the name (without folder) the library gives its index in the
// temporary folder: MMDDhhmm, the rest of its stamp and any counter (digits
// and '_'), then .TMP (foundation/VonkLib.h, MakeTempFileName).
bool IsLibraryIndexName(const std::string &name);

// True for a file name (without folder) of the shapes a run folder holds:
// the pairing's residual logs (KPL*.tmp, KPB*.tmp), the library's index
// (eight digits, digits and '_', .TMP) and the demo's logs (KestrinDemo_*.log).
bool IsRunFile(const std::string &name);

class TRunFolder {
public:
  // Removes the folders of ended runs, then makes this run's and points the
  // temporary folder there. When it cannot be made, Path() is empty and the
  // temporary folder stays as it was.
  TRunFolder();
  ~TRunFolder(); // Remove()
  TRunFolder(const TRunFolder &) = delete;
  TRunFolder &operator=(const TRunFolder &) = delete;

  // The folder with a backslash at its end, or "".
  const std::string &Path() const noexcept { return path_; }
  // Points the temporary folder back and removes the folder with its files.
  // A file still held open by another stays, and with it the folder.
  void Remove() noexcept;

private:
  static void RemoveOnInterrupt(void *folder);

  std::string path_;
  std::string savedTmp_, savedTemp_;
  bool hadTmp_ = false, hadTemp_ = false;
  TInterruptCleanup cleanup_{&TRunFolder::RemoveOnInterrupt, this};
};

} // namespace kestrin_console
