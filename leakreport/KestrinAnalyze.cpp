// AnalyzeMemory: the comparison of two allocation logs. The baseline's
// addresses are counted in a temporary disk index; the later log takes its
// occurrences off again, and whatever is not matched there is described in
// place; whatever is left in the index is listed. Layout of the report and of
// the logs: KestrinFrm.h and kestrin.h.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "framework/Forms.h"
#include "framework/HostCall.h"
#include "indexfile/BtIdxFile.h"
#include "kestrin_hexkey.h"
#include "leakreport/KestrinAnalyze.h"
#include "leakreport/KestrinFrm.h"
#include "leakreport/LogLineSource.h"
#include "win32file/VonkWin.h"

namespace kestrin {

const char *const kAllClearText = "内存使用正常！";

namespace {

const char *const kLeakHeader = "未释放的内存：";
const char *const kLeftoverHeader = "之前分配的内存：";

// An entry line's key: the eight characters before its first tab.
const std::size_t kKeyLength = 8;
// The shortest entry line with its CR LF: eight characters, a tab, CR, LF. The
// baseline's size divided by it estimates the number of entries, which sizes
// the index's pages.
const std::uint64_t kShortestEntryLine = 11;

// True when the line's first tab is its ninth character.
bool IsEntry(const std::string &head) {
  return head.size() > kKeyLength && head[kKeyLength] == '\t' &&
         std::memchr(head.data(), '\t', kKeyLength) == nullptr;
}

// The expected count for the index: the whole 64-bit size, so that a log of
// 4 GiB and more still gets pages that suit it, saturated to the 32 bits the
// index takes.
std::uint32_t ExpectedEntries(std::uint64_t logSize) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(logSize / kShortestEntryLine, 0xFFFFFFFFu));
}

// The file object of the two passes, closed on every path; on the normal path
// the caller closes it, so that a failed close is reported.
class TLogFile {
public:
  TLogFile() : file_(nullptr) {}
  ~TLogFile() {
    try {
      file_.Close();
    } catch (...) {
    }
  }
  TWin32File &operator*() { return file_; }
  TWin32File *operator->() { return &file_; }

private:
  static void Abandon(void *self) noexcept {
    try {
      static_cast<TLogFile *>(self)->file_.Close();
    } catch (...) {
    }
  }

  TWin32File file_;
  // An abandoned call leaves the host's log open for no one.
  TAbandonStep abandon_{&Abandon, this};
};

void DispatchMessages() { Application().ProcessMessages(); }

// Steps through every line of the open log, dispatching the thread's pending
// messages once per line, and hands each entry line's head to Entry.
template <class EntryFn> void ForEachEntry(TWin32File &file, void (*dispatch)(), EntryFn &&entry) {
  TLogLineSource source(file);
  while (!source.Eof()) {
    source.ReadLine();
    dispatch();
    if (IsEntry(source.Head()))
      entry(source.Head());
  }
}

// The comparison inside the caller's update bracket: counts each address of
// the baseline in a temporary index, takes the later log's addresses off
// again and describes every later block the baseline does not hold, then
// puts the leak header above those lines and lists the addresses left in the
// index under the leftover header. True when neither list has a line. The
// index and the log file go on every path.
bool CompareLogs(const std::string &laterLog, const std::string &baselineLog, TStrings &lines,
                 const TAnalyzeHooks &hooks) {
  void (*dispatch)() = hooks.dispatch != nullptr ? hooks.dispatch : &DispatchMessages;
  bool result = true;
  TTemporaryIndex index;
  TLogFile file;
  if (hooks.indexFileClass != nullptr)
    index->SetFileClass(hooks.indexFileClass);

  file->Open(baselineLog, true, false);
  index->CreateTemporary(static_cast<std::uint16_t>(kKeyLength), true,
                         ExpectedEntries(file->Size()));
  ForEachEntry(*file, dispatch, [&](const std::string &head) {
    std::int32_t count = 0;
    if (index->Find(head.data(), count))
      index->SetData(static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1));
    else
      index->Insert(head.substr(0, kKeyLength), 1);
  });
  file->Close();

  file->Open(laterLog, true, false);
  ForEachEntry(*file, dispatch, [&](const std::string &head) {
    std::int32_t count = 0;
    DWORD address = 0;
    if (index->Find(head.data(), count)) {
      if (count == 1)
        index->DeleteCurrent();
      else
        index->SetData(count - 1);
    } else if (KestrinParseHexKey(head.data(), &address)) {
      const void *block = reinterpret_cast<const void *>(static_cast<std::uintptr_t>(address));
      lines.Add(head + DescribeBlock(block));
    }
  });
  file->Close();

  if (lines.Count() > 0) {
    result = false;
    lines.Insert(0, kLeakHeader);
  }
  index->First();
  if (!index->Eof()) {
    if (lines.Count() > 0)
      lines.Add("");
    lines.Add(kLeftoverHeader);
    result = false;
  }
  while (!index->Eof()) {
    char key[kKeyLength] = {};
    index->ReadKey(key, 0, 0);
    lines.Add(std::string(key, kKeyLength));
    index->Next();
  }
  index.DestroyAndDelete();
  return result;
}

} // namespace

bool AnalyzeMemory(const std::string &laterLog, const std::string &baselineLog, TStrings &lines) {
  return AnalyzeMemoryWith(laterLog, baselineLog, lines, TAnalyzeHooks());
}

bool AnalyzeMemoryWith(const std::string &laterLog, const std::string &baselineLog, TStrings &lines,
                       const TAnalyzeHooks &hooks) {
  lines.BeginUpdate();
  bool result;
  try {
    result = CompareLogs(laterLog, baselineLog, lines, hooks);
    if (result)
      lines.Add(kAllClearText);
    lines.Add("");
  } catch (...) {
    try {
      lines.EndUpdate();
    } catch (...) {
      // The first error is the one the caller hears of.
    }
    throw;
  }
  lines.EndUpdate();
  return result;
}

} // namespace kestrin
