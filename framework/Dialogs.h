// The save-file dialog: title, filter, default extension and options as a
// form sets them; Execute asks the user for a file name.
#pragma once

#include <windows.h>

#include <string>

namespace kestrin {

class TSaveDialog {
public:
  // Shows the dialog owned by Owner. True with FileName set when the user
  // chose a file; false when cancelled. Raises when the dialog itself fails.
  bool Execute(HWND owner);

  std::string Title;
  // Pairs of description and pattern, each part ended by "|":
  // "文本文件(*.TXT)|*.TXT".
  std::string Filter;
  std::string DefaultExt; // without the dot: "TXT"
  DWORD Options = 0;      // OFN_* flags
  std::string FileName;
};

// The system's form of a filter text: every "|" becomes a NUL and the list
// ends with two NULs. Double-byte characters are kept whole, even when their
// second byte is that of "|".
std::string SystemFilter(const std::string &filter);

} // namespace kestrin
