// ReplacedFile: a file the tool writes in full or not at all. Its bytes go
// to a new name in the same folder (NAME.PROCESS.part), held open with its
// deletion pending, so that the system removes it however the run ends;
// only Commit gives it the name asked for, in place of what had it. A file
// that is the same as one of the run's inputs (by its identity: volume and
// file index, so that another spelling of its name, a short name or a hard
// link is caught too) is refused before anything is written.
#pragma once

#include <windows.h>

#include <string>

#include "framework/Handles.h"

namespace kestrin_console {

// A file's identity, from an open handle; Known is false when the file
// could not be opened.
struct TFileIdentity {
  bool known = false;
  DWORD volume = 0;
  DWORD indexHigh = 0, indexLow = 0;
  bool operator==(const TFileIdentity &other) const {
    return known && other.known && volume == other.volume && indexHigh == other.indexHigh &&
           indexLow == other.indexLow;
  }
};

// The identity of the file Name names (unknown when there is none).
TFileIdentity IdentityOf(const std::string &name);

class TReplacedFile {
public:
  TReplacedFile() = default;
  ~TReplacedFile() = default; // the handle's close removes the file
  TReplacedFile(const TReplacedFile &) = delete;
  TReplacedFile &operator=(const TReplacedFile &) = delete;

  // Makes the new file for Name: ERROR_SUCCESS, or the Win32 error (a folder
  // of that name: ERROR_DIRECTORY).
  DWORD Create(const std::string &name);
  HANDLE Handle() const noexcept { return file_.Get(); }
  // Gives the written file the name, replacing what had it: ERROR_SUCCESS or
  // the Win32 error (the new file is removed then).
  DWORD Commit();

private:
  std::string name_;
  kestrin::TKernelHandle file_;
};

} // namespace kestrin_console
