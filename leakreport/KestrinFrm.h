// The library's leak report: the block describer, the comparison of two
// allocation logs and the result window, behind the three exports.
#pragma once

#include <windows.h>

#include <string>

#include "framework/Classes.h"

namespace kestrin {

// One line that says what the block at Address holds, by its first bytes.
// Never fails on unreadable memory; other errors (out of memory) pass through.
std::string DescribeBlock(const void *address);

// The report's last line when nothing differs, and the text of the all-clear
// box.
extern const char *const kAllClearText; // "内存使用正常！"

// Pairs the two logs by address and appends the report to Lines; true when
// nothing differs. Raises the file layer's or the index's errors after
// closing every file and deleting the temporary index.
bool AnalyzeMemory(const std::string &laterLog, const std::string &baselineLog, TStrings &lines);

// AnalyzeMemory into a list of its own, then the all-clear box or the modal
// result window owned by OwnerWnd.
bool AnalyzeMemoryAndShow(const std::string &laterLog, const std::string &baselineLog,
                          HWND ownerWnd);

} // namespace kestrin
