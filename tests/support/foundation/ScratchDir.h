// ScratchDir: a fresh folder of the test's own under the system's temporary
// folder, removed with everything in it when the object goes.
#pragma once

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

} // namespace kestrin_test
