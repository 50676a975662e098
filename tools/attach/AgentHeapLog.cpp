// The heap walk and the log writer of the agent (see AgentHeapLog.h).
#include "tools/attach/AgentHeapLog.h"

namespace kestrin_agent {

using kestrin_attach::TAttachPhase;

namespace {

// Between progress reports: often enough for the tool's once-a-second line,
// rarely enough to cost nothing.
constexpr std::size_t kBlocksPerReport = 16384;

// The heaps of the process; the list can grow between
// the two calls, so ask until it fits.
bool ListHeaps(TAgentArray<HANDLE> &heaps, TAgentError &error) noexcept {
  DWORD wanted = GetProcessHeaps(0, nullptr);
  for (;;) {
    // Sixteen spare slots take in heaps created between the two calls: after a count of 10 there
    // is room for 26.
    if (!heaps.Reserve(wanted + 16)) {
      error.Set("the agent is out of memory");
      return false;
    }
    const DWORD count = GetProcessHeaps(wanted + 16, heaps.Data());
    if (count <= wanted + 16) {
      // The handles already lie in the array's storage but are not counted yet; adding slot i to
      // the empty list puts it back in place and raises the count.
      for (DWORD i = 0; i < count; ++i)
        heaps.Add(heaps.Data()[i]);
      return true;
    }
    // A count above the room offered means the handles did not fit, so the next turn reserves for
    // this larger number plus 16.
    wanted = count;
  }
}

// A heap's lock for the owner's lifetime.
class THeapLock {
public:
  // A failed lock is stored as null, so the destructor never unlocks a heap this object did not
  // lock.
  explicit THeapLock(HANDLE heap) noexcept : heap_(HeapLock(heap) ? heap : nullptr) {}
  ~THeapLock() {
    if (heap_ != nullptr)
      HeapUnlock(heap_);
  }
  THeapLock(const THeapLock &) = delete;
  THeapLock &operator=(const THeapLock &) = delete;
  bool Held() const noexcept { return heap_ != nullptr; }

private:
  HANDLE heap_;
};

// The log's text, written in large pieces from a buffer of its own.
class TLogWriter {
public:
  explicit TLogWriter(HANDLE file) noexcept
      : file_(file), buffer_(static_cast<char *>(TakePages(kSize))) {}
  // Buffered text is not written here: the user of the writer must call Flush before it goes.
  ~TLogWriter() { GivePages(buffer_); }
  TLogWriter(const TLogWriter &) = delete;
  TLogWriter &operator=(const TLogWriter &) = delete;

  bool Ready() const noexcept { return buffer_ != nullptr; }
  bool Put(const char *text, std::size_t length) noexcept {
    // Length must not exceed kSize, as nothing is checked again after the flush. With 65530 bytes
    // held, a 20-byte line empties the buffer first.
    if (used_ + length > kSize && !Flush())
      return false;
    std::memcpy(buffer_ + used_, text, length);
    used_ += length;
    return true;
  }
  // "%08X\t%8u \r\n", formatted here: the C run-time may allocate.
  bool PutBlock(const TBlock &block) noexcept {
    static const char kHex[] = "0123456789ABCDEF";
    // The longest line takes 22 characters: 8 hex digits, a tab, 10 digits for the largest 32-bit
    // size, a space, CR and LF.
    char line[24];
    for (int i = 0; i < 8; ++i)
      line[i] = kHex[(block.Address >> (28 - 4 * i)) & 0xF];
    line[8] = '\t';
    char digits[10];
    int count = 0;
    std::uint32_t size = block.Size;
    // Digits come out last first, and do-while gives size 0 its one digit. Size 64 is stored as 4,
    // 6, padded with six spaces, then copied backwards.
    do {
      digits[count++] = static_cast<char>('0' + size % 10);
      size /= 10;
    } while (size != 0);
    int at = 9;
    for (int pad = count; pad < 8; ++pad)
      line[at++] = ' ';
    while (count > 0)
      line[at++] = digits[--count];
    line[at++] = ' ';
    line[at++] = '\r';
    line[at++] = '\n';
    return Put(line, static_cast<std::size_t>(at));
  }
  bool Flush() noexcept {
    DWORD written = 0;
    // A short write counts as a failure too; used_ is reset only once the whole buffer is out.
    if (used_ != 0 && (!WriteFile(file_, buffer_, static_cast<DWORD>(used_), &written, nullptr) ||
                       written != used_))
      return false;
    used_ = 0;
    return true;
  }

private:
  static constexpr std::size_t kSize = 65536;
  HANDLE file_;
  char *buffer_;
  std::size_t used_ = 0;
};

// A file being written; closed, and removed unless kept, when the owner goes.
class TNewFile {
public:
  TNewFile(const char *name, bool createNew) noexcept
      : name_(name), handle_(CreateFileA(name, GENERIC_WRITE, 0, nullptr,
                                         createNew ? CREATE_NEW : CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~TNewFile() {
    // After a failed creation the name may belong to a file that was there before (CREATE_NEW
    // refuses it), so it must not be deleted.
    if (handle_ == INVALID_HANDLE_VALUE)
      return;
    CloseHandle(handle_);
    DeleteFileA(name_);
  }
  TNewFile(const TNewFile &) = delete;
  TNewFile &operator=(const TNewFile &) = delete;

  HANDLE Handle() const noexcept { return handle_; }
  // Closes the file and keeps it; false when closing failed.
  bool Keep() noexcept {
    const bool closed = CloseHandle(handle_) != FALSE;
    // The destructor now sees no open file and leaves the finished log alone.
    handle_ = INVALID_HANDLE_VALUE;
    if (!closed)
      DeleteFileA(name_);
    return closed;
  }

private:
  const char *name_;
  HANDLE handle_;
};

} // namespace

bool WalkProcessHeaps(TAgentArray<TBlock> &blocks, std::uint32_t &heaps, TProgressSink &sink,
                      TAgentError &error) noexcept {
  TAgentArray<HANDLE> list;
  if (!ListHeaps(list, error))
    return false;
  heaps = 0;
  for (std::size_t i = 0; i < list.Count(); ++i) {
    bool full = false;
    {
      // This scope ends before the sink is called or an error is set, so the heap is not kept
      // locked while the tool is being told.
      THeapLock lock(list[i]);
      if (!lock.Held()) // destroyed since it was listed
        continue;
      // HeapWalk starts at the heap's first entry only when lpData is null, hence a fresh zeroed
      // entry for each heap.
      PROCESS_HEAP_ENTRY entry = {};
      while (!full && HeapWalk(list[i], &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
          full = !blocks.Add({static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(entry.lpData)),
                              static_cast<std::uint32_t>(entry.cbData)});
    }
    if (full) {
      error.Set("the agent is out of memory");
      return false;
    }
    ++heaps;
    if (!sink.Progress(TAttachPhase::Walking, static_cast<std::uint32_t>(blocks.Count()))) {
      error.Set("stopped");
      return false;
    }
  }
  return true;
}

bool WriteHeapLog(const char *fileName, bool createNew, const kestrin_attach::TLogOwner &owner,
                  const TAgentArray<TBlock> &blocks, TProgressSink &sink,
                  TAgentError &error) noexcept {
  TNewFile file(fileName, createNew);
  if (file.Handle() == INVALID_HANDLE_VALUE) {
    error.SetAbout("cannot create the log ", fileName, "", GetLastError());
    return false;
  }
  TLogWriter writer(file.Handle());
  if (!writer.Ready()) {
    error.Set("the agent is out of memory");
    return false;
  }
  bool ok = true;
  for (std::size_t i = 0; ok && i < blocks.Count(); ++i) {
    ok = writer.PutBlock(blocks[i]);
    if (ok && (i + 1) % kBlocksPerReport == 0 &&
        !sink.Progress(TAttachPhase::Writing, static_cast<std::uint32_t>(i + 1))) {
      error.Set("stopped");
      return false;
    }
  }
  char ownerLine[kestrin_attach::kLogOwnerMax];
  const int ownerLength = kestrin_attach::FormatLogOwner(owner, ownerLine);
  // The owner line goes last, so its presence marks a complete log. Flush must precede Keep, which
  // closes the handle the writer uses.
  if (!ok || !writer.Put(ownerLine, static_cast<std::size_t>(ownerLength)) || !writer.Flush() ||
      !file.Keep()) {
    error.SetAbout("cannot write the log ", fileName, "", GetLastError());
    return false;
  }
  return true;
}

} // namespace kestrin_agent
