// LogStacks: the allocation stacks that a later log names for the leaks of
// its report, read from the log itself, so that a tool comparing logs of
// another program can group those leaks by site.
//
// A log of the Pascal kit (KestrinMemLog) ends a block's line with "@" and
// its stack's id in hex ("0183A5C0\t      24 @1A3"), and ends the log with
// the table of those stacks, a line each:
//   "Kestrin-stack @1A3<tab>CREATE (fpjson.pp:3517)<tab>GETJSON ...<tab>..."
// (the frames from the allocation site on, "..." last when the stack was
// cut at its depth). The library skips those lines; the report's leak lines
// keep only the first 18 bytes, so each leak is found again by its address
// among the log's lines: of the m lines of one address, the library reports
// the last ones (kestrin_pair.h), so the report's r leak lines of it are
// the log's last r, in order.
//
// Nothing in the file is trusted. A table line is taken only whole and
// well formed: an id of one to eight hex digits, not 0; each frame not
// empty, without a control byte, at most kMaxFrameText bytes; at most
// kMaxFrames of them; the line at most kMaxLine bytes, the table's frames
// kMaxTableBytes in all. Any other table line, and one that repeats an id
// (the first stands), is counted as ignored. A block line's id that is not
// hex, or longer than the line limit, counts as none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <windows.h>

namespace kestrin_console {

// What begins a line of a log's stacks' table.
extern const char kStackTableMark[];
// The site of a leak whose log line names no stack.
extern const char kNoRecordedStack[];

class TLogStacks {
public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  static constexpr std::size_t kMaxFrames = 64;
  static constexpr std::size_t kMaxFrameText = 2048;
  static constexpr std::size_t kMaxTableBytes = 64 * 1024 * 1024;

  // The leak lines of Report are the ones looked for.
  explicit TLogStacks(const std::vector<std::string> &report);

  // The log's bytes, in order, in pieces of any size; Finish after the last.
  void Feed(const char *bytes, std::size_t size);
  void Finish();

  // True when the log has a table (one well-formed line of it at least).
  bool HasTable() const noexcept { return !stacks_.empty(); }
  // Table lines ignored (malformed, a repeated id, past the limits).
  std::size_t Ignored() const noexcept { return ignored_; }
  // Lines of the leaks' addresses that name a stack.
  std::size_t LeaksWithIds() const noexcept { return leaksWithIds_; }

  // The site of a leak line of the report, as a group shows it:
  // "allocated at A (f.pas:1) ← B ...", kNoRecordedStack, or a stack the
  // table lacks. Each call for lines of one address and text takes the next
  // of their log lines, in the log's order, and starts again after the last:
  // a pass over the report's leak lines in order meets each once.
  std::string SiteOf(const std::string &line);
  // The frames of the leak line's stack, one text each (as SiteOf, the
  // next of its lines), or the one text that says why there are none.
  std::vector<std::string> FramesOf(const std::string &line);

private:
  struct TOccurrence {
    std::string head;    // the line's first 18 bytes (fewer in a shorter line)
    std::uint32_t stack; // 0: none named
  };
  struct TAddress {
    std::size_t reported = 0;             // leak lines of the report
    std::size_t seen = 0;                 // lines of the log
    std::vector<TOccurrence> occurrences; // its last Reported lines, in order
    std::unordered_map<std::string, std::size_t> next; // head -> calls so far
  };

  void TakeLine();
  void TakeTableLine();
  static std::uint32_t StackOf(const std::string &line);
  std::uint32_t Resolve(const std::string &line);
  std::string Describe(std::uint32_t stack, bool asSite) const;

  std::unordered_map<std::uint64_t, TAddress> addresses_; // by the key's bytes, upper case
  std::unordered_map<std::uint32_t, std::vector<std::string>> stacks_;
  std::string line_;
  bool lineTooLong_ = false;
  bool afterCr_ = false;
  std::size_t tableBytes_ = 0;
  std::size_t ignored_ = 0;
  std::size_t leaksWithIds_ = 0;
};

// Reads the log named LogName (GBK) into Stacks; ERROR_SUCCESS or the Win32
// error of opening or reading it.
DWORD ReadLogStacks(const std::string &logName, TLogStacks &stacks);

} // namespace kestrin_console
