// RunTool: runs a program of the build folder as a user runs it, with its
// standard output and error in files, and gives back its exit code and both.
#pragma once

#include <windows.h>

#include <string>

namespace kestrin_test {

struct ToolRun {
  DWORD exitCode = 0xFFFFFFFF;
  std::string out, err; // stdout, stderr
  std::string output;   // both, stdout first
};

// Runs Program (in the test executable's folder) with Arguments, its
// standard output going to Output and its standard error to Output + ".err".
// A run that takes more than a minute is ended and fails the test.
ToolRun RunTool(const std::string &program, const std::string &arguments,
                const std::string &output);

} // namespace kestrin_test
