// KestrinDemo: a small host of Kestrin.dll. It lays out in its own memory the
// kinds of heap block the library tells apart (an object of a class, a
// counted string, raw bytes) and an address given back to the system, and
// prints what GetMemoryDesc says of each, as UTF-8.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/KestrinHostKit.h"

using namespace kestrin_host;

namespace {

// A class record as the library expects it: the word 44 bytes before the
// address an object points at holds the address of the class name (a length
// byte and the characters). It lives in this program's image, below 16 MiB,
// where the library looks for class records.
struct ClassName {
  unsigned char length;
  char text[15];
};
struct ClassRecord {
  const ClassName *name; // at -44 from `methods`
  void *otherFields[10]; // the rest of a real class record; not read
  void *methods[1];      // an object's first word points here
};
static_assert(offsetof(ClassRecord, methods) - offsetof(ClassRecord, name) == 44,
              "the class name's address lies 44 bytes before the record's address");

const ClassName kDemoName = {11, "TDemoWidget"};
const ClassRecord kDemoClass = {&kDemoName, {}, {nullptr}};

// An object of the host: its first word is the address of its class record.
struct DemoWidget {
  const void *classRecord = kDemoClass.methods;
  int width = 640;
  int height = 480;
};

// A counted string record: reference count, length, the characters, a zero.
std::vector<char> CountedString(const std::string &text) {
  std::vector<char> record(8 + text.size() + 1, '\0');
  const int32_t refCount = 1;
  const int32_t length = static_cast<int32_t>(text.size());
  std::memcpy(&record[0], &refCount, 4);
  std::memcpy(&record[4], &length, 4);
  std::memcpy(&record[8], text.data(), text.size());
  return record;
}

// The two-call pattern: ask for the length, then fetch the whole text.
std::string Describe(const KestrinLibrary &kestrin, const void *address) {
  const int length = kestrin.GetMemoryDesc(address, nullptr, 0);
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  kestrin.GetMemoryDesc(address, buffer.data(), length);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

// A page that was allocated and given back: its address can no longer be read.
const void *ReleasedPage() {
  void *page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (page != nullptr)
    VirtualFree(page, 0, MEM_RELEASE);
  return page;
}

} // namespace

int main() {
  KestrinLibrary kestrin;
  ExitOnKestrinError();

  const auto widget = std::make_unique<DemoWidget>();
  const std::vector<char> text = CountedString("内存泄漏演示");
  const std::unique_ptr<unsigned char[]> raw(new unsigned char[16]{
      0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C});

  const struct {
    const char *what;
    const void *address;
  } blocks[] = {
      {"object:         ", widget.get()},
      {"counted string: ", text.data()},
      {"raw bytes:      ", raw.get()},
      {"released page:  ", ReleasedPage()},
  };
  for (const auto &block : blocks)
    PrintLine(stdout, block.what + Describe(kestrin, block.address));
  return 0;
}
