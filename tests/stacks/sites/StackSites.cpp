// StackSites.cpp - the C++ allocation sites of StackSites.h: objects made by
// new in member functions of a namespace's class. The module's operator new
// calls the test's stand-in for the kit's hook, one frame above the site.
#include "StackSites.h"

#include <new>

namespace {
SitesAllocator allocator;
void *volatile kept;
volatile int work;
} // namespace

__attribute__((noinline)) void *operator new(std::size_t size) {
  void *block = allocator(size);
  if (block == nullptr)
    throw std::bad_alloc();
  return block;
}
void operator delete(void *) noexcept {}
void operator delete(void *, std::size_t) noexcept {}

namespace sites {

struct Record {
  int Fields[4];
};

class Parser {
public:
  static const int makeLine = __LINE__ + 3;
  __attribute__((noinline)) Record *MakeRecord(std::size_t count) {
    ++work;
    Record *record = new Record;
    record->Fields[0] = static_cast<int>(count);
    ++work;
    return record;
  }

  static const int parseLine = __LINE__ + 3;
  __attribute__((noinline)) Record *ParseRecord(std::size_t count) {
    ++work;
    Record *record = MakeRecord(count + work * 0);
    kept = record;
    return record;
  }

  static const int recurseLine = __LINE__ + 3;
  __attribute__((noinline)) Record *RecurseRecord(int depth) {
    Record *record =
        depth == 0 ? new Record : RecurseRecord(depth - 1);
    kept = record;
    ++work;
    return record;
  }

  static const int inlineLine = __LINE__ + 3;
  Record *InlineRecord() {
    ++work;
    Record *record = new Record;
    ++work;
    return record;
  }
};

} // namespace sites

static const int entryLine = __LINE__ + 5;
extern "C" void *SitesAllocate(SitesAllocator Allocate, size_t Size) {
  allocator = Allocate;
  sites::Parser parser;
  ++work;
  void *block = parser.ParseRecord(Size / sizeof(sites::Record) + 1);
  kept = block;
  return block;
}

extern "C" void *SitesRecurse(SitesAllocator Allocate, int Depth) {
  allocator = Allocate;
  sites::Parser parser;
  return parser.RecurseRecord(Depth);
}

extern "C" void *SitesInlined(SitesAllocator Allocate) {
  allocator = Allocate;
  sites::Parser parser;
  void *block = parser.InlineRecord();
  kept = block;
  return block;
}

extern "C" void SitesGetLines(SitesLines *Lines) {
  Lines->Make = sites::Parser::makeLine;
  Lines->Parse = sites::Parser::parseLine;
  Lines->Entry = entryLine;
  Lines->Inline = sites::Parser::inlineLine;
  Lines->Recurse = sites::Parser::recurseLine;
}
