// The string list of the library: the abstract list the comparison writes its
// report to (the host's list or the library's own) and the concrete in-memory
// list, and writing text to a file. Lines are byte strings (GBK) and may hold
// any byte.
#pragma once

#include <string>
#include <vector>

#include "framework/Exceptions.h"

namespace kestrin {

// A file that could not be created (or replaced) for writing; the message
// names the file and quotes the system's error.
class EFCreateError : public Exception {
public:
  using Exception::Exception;
  const char *ClassName() const noexcept override { return "EFCreateError"; }
};

// A write or close that failed after the file was created.
class EWriteError : public Exception {
public:
  using Exception::Exception;
  const char *ClassName() const noexcept override { return "EWriteError"; }
};

// Creates or replaces FileName and writes Bytes to it, nothing else. Raises
// EFCreateError or EWriteError; the file is closed on every path.
void SaveTextToFile(const std::string &fileName, const std::string &bytes);

// A list of text lines as the comparison sees it.
class TStrings {
public:
  virtual ~TStrings() = default;
  virtual int Count() = 0;
  virtual void Add(const std::string &line) = 0;
  // Inserts Line before position Index (0 = first; Count = at the end).
  virtual void Insert(int index, const std::string &line) = 0;
  // Bracket a run of changes; every BeginUpdate is matched by an EndUpdate.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
};

// The library's own list, in memory.
class TStringList : public TStrings {
public:
  int Count() override { return static_cast<int>(lines_.size()); }
  void Add(const std::string &line) override { lines_.push_back(line); }
  void Insert(int index, const std::string &line) override;
  void BeginUpdate() override { ++updateCount_; }
  void EndUpdate() override { --updateCount_; }

  const std::string &operator[](int index) const { return lines_.at(index); }
  const std::vector<std::string> &Lines() const { return lines_; }
  int UpdateCount() const { return updateCount_; }
  // All lines as one text, each followed by CR LF.
  std::string Text() const;
  // Writes Text() to FileName (created or replaced), as SaveTextToFile.
  void SaveToFile(const std::string &fileName) const { SaveTextToFile(fileName, Text()); }

private:
  std::vector<std::string> lines_;
  int updateCount_ = 0;
};

} // namespace kestrin
