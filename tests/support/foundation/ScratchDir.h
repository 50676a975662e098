// ScratchDir: a fresh folder of the test's own under the system's temporary
// folder, removed with everything in it when the object goes; TempFolderScope:
// the temporary folder of this process and of those it starts, for a while.
#pragma once

#include <optional>
#include <string>

namespace kestrin_test {

class ScratchDir {
public:
  // Creates "<temp>\<tag>_<process id>_<n>"; fails the test when it cannot.
  explicit ScratchDir(const std::string &tag = "KestrinTest");
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  // The folder, without a trailing backslash.
  const std::string &Path() const { return path_; }
  // Path() + "\" + Name.
  std::string File(const std::string &name) const;
  // Creates an empty file Name in the folder and returns its full name.
  std::string Touch(const std::string &name) const;

private:
  std::string path_;
};

// Points TMP and TEMP of this process at Folder while it lives, which is
// where the library makes its temporary index and where the processes the
// test starts make theirs.
class TempFolderScope {
public:
  explicit TempFolderScope(const std::string &folder);
  ~TempFolderScope();
  TempFolderScope(const TempFolderScope &) = delete;
  TempFolderScope &operator=(const TempFolderScope &) = delete;

private:
  std::optional<std::string> oldTmp_;
  std::optional<std::string> oldTemp_;
};

} // namespace kestrin_test
