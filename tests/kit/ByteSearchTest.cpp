// The search for a line end (kestrin_bytesearch.h), with each kind of steps
// the processor has: the byte sought at every place of the first steps,
// after zero bytes alone (steps passed whole) and after others, from every
// alignment; and nothing read at or past the end given.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kestrin_bytesearch.h"
#include "kestrin_bytesearch_steps.h"

namespace {

// Every later search takes the steps given, the widest again at the end.
class StepsInUse {
public:
  explicit StepsInUse(int steps) { KestrinUseSteps(steps); }
  ~StepsInUse() { KestrinUseSteps(-1); }
};

struct TPagesFree {
  void operator()(BYTE *pages) const { VirtualFree(pages, 0, MEM_RELEASE); }
};

DWORD Expected(const std::vector<BYTE> &bytes, DWORD from, DWORD end, BYTE value) {
  while (from < end && bytes[from] != value)
    ++from;
  return from;
}

} // namespace

TEST(ByteSearch, FindsTheFirstByteAtEveryPlaceWithEachKindOfSteps) {
  const struct {
    const char *name;
    BYTE filler;
  } fillers[] = {{"zero bytes", 0}, {"other bytes", 'q'}};
  for (int steps = KestrinWordSteps; steps <= KestrinWidestSteps(); ++steps) {
    const StepsInUse use(steps);
    for (const auto &filler : fillers)
      for (const BYTE value : {BYTE('\r'), BYTE('\n')})
        for (DWORD from = 0; from < 4; ++from)
          // The byte at each place up to past two 128-byte steps (and once
          // more further on), or only at the end given; once with another
          // byte halfway before it.
          for (DWORD place = from; place <= from + 300; ++place)
            for (bool marked : {false, true}) {
              std::vector<BYTE> bytes(from + 420, filler.filler);
              DWORD end = DWORD(bytes.size());
              if (place < from + 300) {
                bytes[place] = value;
                bytes[place + 100] = value;
              } else {
                bytes[--end] = value;
              }
              if (marked && place > from)
                bytes[from + (place - from) / 2] = 'x';
              ASSERT_EQ(Expected(bytes, from, end, value),
                        KestrinFindByte(bytes.data(), from, end, value))
                  << "steps " << steps << ", " << filler.name << ", byte " << int(value)
                  << ", from " << from << ", place " << place << (marked ? ", marked" : "");
            }
  }
}

// The end given is the end of a readable page, the next one not readable: a
// search that read past it would fault.
TEST(ByteSearch, ReadsNothingPastTheEnd) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const DWORD page = system.dwPageSize;
  const std::unique_ptr<BYTE, TPagesFree> owned(
      static_cast<BYTE *>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT, PAGE_READWRITE)));
  BYTE *pages = owned.get();
  ASSERT_NE(nullptr, pages);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &old));
  ZeroMemory(pages, page);
  for (int steps = KestrinWordSteps; steps <= KestrinWidestSteps(); ++steps) {
    const StepsInUse use(steps);
    for (DWORD length = 0; length <= 300; ++length)
      EXPECT_EQ(length, KestrinFindByte(pages + page - length, 0, length, '\r'))
          << "steps " << steps << ", length " << length;
  }
}
