// TStrBtIdxFile on real files: the bytes of a new index, page I/O bounds and
// 64-bit offsets, flushing (nothing twice, stamps), field checks, the file
// class, destruction and DestroyAndDelete.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "btree/BtIdxEngine.h"
#include "indexfile/BtIdxFile.h"
#include "support/btree/BtIdxShape.h"
#include "support/foundation/ScratchDir.h"
#include "support/win32file/TestFiles.h"

using namespace kestrin;
using kestrin_test::CheckTreeShape;
using kestrin_test::FileSizeOnDisk;
using kestrin_test::PathExists;
using kestrin_test::ReadBytes;
using kestrin_test::ScratchDir;

namespace {

// A file object that counts what is written through it.
class TCountingFile : public TWin32File {
public:
  using TWin32File::TWin32File;
  // The count goes up before the call is passed on, so a write that fails counts too. Reads, seeks
  // and size changes are not counted.
  int32_t Write(const void *buffer, int32_t count) override {
    ++Writes;
    return TWin32File::Write(buffer, count);
  }
  // Static because the index makes its file object itself from the class it is given; the count is
  // thus shared by all objects of the class, and a test must set it to 0 just before the step it
  // measures.
  static int Writes;
};
int TCountingFile::Writes = 0;

// Joins the two halves so that times compare as plain numbers: high 1 and low 2 give 0x100000002.
uint64_t FileTimeValue(const FILETIME &time) {
  return (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment. Nothing
// checks the range: offset plus the size of T must lie within bytes.
template <class T> T At(const std::string &bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TBtIdxFieldDesc Field(const char *name, char type, uint8_t descending, uint8_t caseSensitive,
                      uint16_t length) {
  // The whole record is zeroed first, so bytes not set below are 0 on disk, as the image
  // comparison expects. A name that filled Name completely would end up without a terminating NUL;
  // the names used here are one letter.
  TBtIdxFieldDesc field;
  std::memset(&field, 0, sizeof field);
  std::strncpy(field.Name, name, sizeof field.Name);
  field.FieldType = type;
  field.Descending = descending;
  field.CaseSensitive = caseSensitive;
  field.FieldLength = length;
  return field;
}

} // namespace

// Compares the whole file with an image built by hand, so a stray byte in a gap between fields
// fails as surely as a wrong field. Only the two times come from the file itself, since they
// cannot be predicted; they are checked against clock readings taken around the creation.
TEST(BtIdxFile, CreateTemporaryWritesTheHeaderAreaAndAnEmptyRoot) {
  struct TCase {
    uint32_t expectedCount;
    int32_t pageSize, headerPages, order, minEntries;
  };
  // An expected count of 0 must give the same layout as 10000, while 100000 moves to the larger
  // page. minEntries is (order + 1) / 2 - 1: 41 gives 20 and 83 gives 41. The header area for one
  // field ends at byte 724, so it takes two pages of 512 bytes but only one of 1024.
  const TCase cases[] = {{10000, 512, 2, 41, 20}, {0, 512, 2, 41, 20}, {100000, 1024, 1, 83, 41}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.expectedCount);
    const uint64_t before = FileTimeValue(CurrentFileTime());
    TTemporaryIndex index;
    index->CreateTemporary(8, true, c.expectedCount);
    const uint64_t after = FileTimeValue(CurrentFileTime());
    const std::string name = index->FileObject()->FileName();
    EXPECT_EQ(name.substr(name.size() - 4), ".TMP");
    const std::string bytes = ReadBytes(name);
    // The header pages and one root page: 512 * 3 = 1536 bytes, or 1024 * 2 = 2048.
    const std::size_t fileSize = std::size_t(c.pageSize) * std::size_t(c.headerPages + 1);
    ASSERT_EQ(bytes.size(), fileSize);

    // Build the file as it must be, with the two times copied from the file
    // after checking them.
    std::string expected(fileSize, '\0');
    auto put = [&](std::size_t offset, const void *data, std::size_t size) {
      std::memcpy(&expected[offset], data, size);
    };
    auto put16 = [&](std::size_t offset, uint16_t v) { put(offset, &v, 2); };
    auto put32 = [&](std::size_t offset, uint32_t v) { put(offset, &v, 4); };
    // 15 characters and the terminating NUL make 16 bytes; the next string is 7 characters and its
    // NUL.
    put(0, "XBDataIndexFile", 16);
    put(16, "2000.08", 8);
    put32(24, 65536);
    put16(28, 1);
    put16(30, 1);
    // The size, key count and page count are 64-bit values at 64, 72 and 80. Writing the low 32
    // bits is enough here because the image starts out all zero.
    put32(64, uint32_t(fileSize));
    put32(72, 0);
    put32(80, uint32_t(c.headerPages + 1));
    const uint64_t flushTime = At<uint64_t>(bytes, 88);
    EXPECT_GE(flushTime, before);
    EXPECT_LE(flushTime, after);
    // At creation no stamp is passed, so the second time must equal the first. The copy of 16
    // bytes below takes over both.
    EXPECT_EQ(At<uint64_t>(bytes, 96), flushTime);
    put(88, bytes.data() + 88, 16);
    put(512, "TEMP", 4);
    // The same 36-byte block stands three times, at 544, 580 and 616. The last one ends at 652,
    // which is where the field count (512 + 140) follows.
    for (std::size_t copy = 0; copy < 3; ++copy) {
      const std::size_t p = 512 + 32 + copy * 36;
      expected[p + 1] = 1; // unique; both collation flags 0
      put16(p + 4, uint16_t(c.order));
      put16(p + 6, uint16_t(c.minEntries));
      put16(p + 8, 8);
      put16(p + 10, 8);
      put16(p + 12, 12);
      // The exponent of the page size: 2 to the 9th is 512, 2 to the 10th is 1024.
      put16(p + 14, c.pageSize == 512 ? 9 : 10);
      // Pages count from 0, so the first page after the header area, the root, has the number
      // headerPages.
      put32(p + 16, uint32_t(c.headerPages));
    }
    put16(512 + 140, 1);
    put(676, "TEMP", 4);
    expected[676 + 32] = 'C';
    put16(676 + 36, 8);
    // Compared as a bool so that a failure does not print two binary strings; the loop below then
    // reports just the first offset that differs, and does not run when the images are equal.
    EXPECT_TRUE(bytes == expected) << "the file differs from the expected image";
    for (std::size_t i = 0; i < fileSize && bytes != expected; ++i)
      if (bytes[i] != expected[i]) {
        ADD_FAILURE() << "first difference at offset " << i;
        break;
      }

    EXPECT_EQ(EngineOf(*index).IndexName, "TEMP");
    EXPECT_EQ(EngineOf(*index).Order, c.order);
    EXPECT_EQ(EngineOf(*index).MinEntries, c.minEntries);
    EXPECT_EQ(index->PageCount(), c.headerPages + 1);
    EXPECT_EQ(EngineOf(*index).Root->NodeNo, c.headerPages);
    EXPECT_FALSE(index->HeaderDirty());
    EXPECT_TRUE(index->Modified());
    EXPECT_EQ(CheckTreeShape(EngineOf(*index)), "");
  }
}

// A new index has pages 0 to 2. Page 0 belongs to the header, -1 is below the range, 3 equals
// PageCount and 4 lies past it; each must be refused for reading and for writing.
TEST(BtIdxFile, PageIOOutsideTheStoreIsRefusedWithItsNumber) {
  TTemporaryIndex index;
  index->CreateTemporary(8, true, 0);
  const std::string name = index->FileObject()->FileName();
  std::vector<uint8_t> page(512, 0xAB);
  for (int32_t pageNo : {0, -1, 3, 4}) {
    SCOPED_TRACE(pageNo);
    const std::string text =
        std::string("索引文件被严重破坏，无法恢复：找不到索引接点 ") + std::to_string(pageNo);
    try {
      index->ReadNode(page.data(), pageNo);
      ADD_FAILURE() << "read not refused";
    } catch (const EBtIdxError &e) {
      EXPECT_EQ(e.Message(), text);
    }
    try {
      index->WriteNode(page.data(), pageNo);
      ADD_FAILURE() << "write not refused";
    } catch (const EBtIdxError &e) {
      EXPECT_EQ(e.Message(), text);
    }
  }
  // A refused call must leave no trace: the header stays clean, the file keeps its 3 * 512 bytes,
  // and the buffer still holds the 0xAB it was filled with.
  EXPECT_FALSE(index->HeaderDirty());
  EXPECT_EQ(FileSizeOnDisk(name), 1536u);
  EXPECT_EQ(page, std::vector<uint8_t>(512, 0xAB));
}

// A page that the file no longer holds whole, or whose header counts more
// entries than a page has room for, is the corruption error with the page's
// number when the tree loads it; nothing is read past the page.
TEST(BtIdxFile, ACutOrImpossiblePageIsTheCorruptionError) {
  // Each row damages the page in one way only; a value of -1 marks the way it does not use.
  struct TCase {
    const char *what;
    int32_t keptBytes;  // of the page, the file cut there; -1: not cut
    int32_t entryCount; // stored in the page's header; -1: left as it is
  };
  // With Order 41 a node has at most 40 entries, so 41 is the first impossible count.
  const TCase cases[] = {{"the file ends inside the page", 300, -1},
                         {"the file ends where the page begins", 0, -1},
                         {"one entry more than a page holds", -1, 41},
                         {"the largest entry count", -1, 0xFFFF}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.what);
    TTemporaryIndex index;
    index->CreateTemporary(8, true, 0);
    // The factor is odd, so multiplying modulo 2 to the 32nd never gives two numbers the same key,
    // which the unique index needs. It also scatters the insertions: 0 gives 00000000, 1 gives
    // 9E3779B1.
    for (int32_t i = 0; i < 400; ++i) {
      char key[9];
      std::snprintf(key, sizeof key, "%08X", unsigned(i) * 2654435761u);
      index->Insert(key, i + 1);
    }
    // Brings the disk up to date before the file is damaged behind the index's back.
    index->Flush();
    // The last page that is not in memory: a leaf the cache wrote back.
    TBtIdxEngine &engine = EngineOf(*index);
    int32_t pageNo = 0;
    // Searches down from the last page for one that is not cached. A cached page would be served
    // from memory and the damage would go unnoticed. The search stops above page 2, so the header
    // and the first root are never picked.
    for (int32_t n = engine.PageCount - 1; n > 2 && pageNo == 0; --n)
      if (engine.NodesMgr->FindNode(n) == nullptr)
        pageNo = n;
    ASSERT_NE(pageNo, 0);
    TWin32File &file = *index->FileObject();
    // A page starts at its number times 512. For page 10 and 300 kept bytes the file is cut at
    // 5420.
    if (c.keptBytes >= 0) {
      file.SetSize(uint32_t(pageNo * 512 + c.keptBytes), 0);
    } else {
      // The entry count is the first two bytes of a page, so only these are overwritten and the
      // rest of the page stays valid.
      const uint16_t count = uint16_t(c.entryCount);
      file.Seek(uint32_t(pageNo * 512), 0, FILE_BEGIN);
      file.Write(&count, sizeof count);
    }
    const std::string text =
        std::string("索引文件被严重破坏，无法恢复：找不到索引接点 ") + std::to_string(pageNo);
    int32_t walked = 0;
    try {
      // The walk visits the whole tree and so must come to the damaged page. The limit on walked
      // keeps the test from running forever if the damage were accepted and led the walk in a
      // circle.
      for (index->First(); !index->Eof() && walked <= 400; index->Next())
        ++walked;
      ADD_FAILURE() << "the walk took " << walked << " entries";
    } catch (const EBtIdxError &e) {
      EXPECT_EQ(e.Message(), text);
    }
    EXPECT_LT(walked, 400);
    // A node left in the cache after the failed load would be handed out as good on the next
    // request.
    EXPECT_EQ(engine.NodesMgr->FindNode(pageNo), nullptr) << "the page stayed cached";
  }
}

TEST(BtIdxFile, PagesPastFourGigabytesAreReadAndWrittenWhereTheyBelong) {
  TTemporaryIndex index;
  index->CreateTemporary(8, true, 0);
  // 2 to the 32nd / 512 + 1 is 8388609. Its offset cut to 32 bits would be 512, inside the header
  // area, so the file would not grow and the size check below would fail.
  const int32_t farPage = int32_t((uint64_t(1) << 32) / 512) + 1; // offset 4 GiB + 512
  // Raised by hand because page I/O refuses numbers from PageCount on.
  EngineOf(*index).PageCount = farPage + 1;
  std::vector<uint8_t> page(512);
  for (std::size_t i = 0; i < page.size(); ++i)
    page[i] = uint8_t(i * 7);
  index->WriteNode(page.data(), farPage);
  EXPECT_EQ(index->FileObject()->Size(), (uint64_t(farPage) + 1) * 512);
  std::vector<uint8_t> back(512, 0);
  index->ReadNode(back.data(), farPage);
  EXPECT_EQ(back, page);
  // The low page numbers are where they were.
  index->ReadNode(back.data(), 2);
  // An empty root is all zeros on disk, so this also shows that the far write did not land on page
  // 2.
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
  // Back to the two header pages and the root before the index is destroyed, since destruction may
  // still use the count.
  EngineOf(*index).PageCount = 3;
}

TEST(BtIdxFile, ALongIndexNameIsStoredCutTo31Characters) {
  ScratchDir dir;
  const std::string name40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  ASSERT_EQ(name40.size(), 40u);
  TTemporaryIndex index;
  index->CreateIndex(dir.File("long.idx"), name40, {Field("F", 'C', 0, 0, 8)}, false, 0);
  // Only the stored name is cut; the open index keeps all 40 characters.
  EXPECT_EQ(EngineOf(*index).IndexName, name40);
  const std::string bytes = ReadBytes(dir.File("long.idx"));
  ASSERT_GE(bytes.size(), 676u);
  // 31 characters and a NUL fill the 32 bytes from 512 exactly; the next block begins at 544.
  EXPECT_EQ(bytes.substr(512, 32), name40.substr(0, 31) + std::string(1, '\0'));
  EXPECT_EQ(bytes[512 + 33], 0); // not unique
}

TEST(BtIdxFile, FieldsAreCheckedInOrderBeforeAnythingIsTouched) {
  ScratchDir dir;
  struct TCase {
    std::vector<TBtIdxFieldDesc> fields;
    const char *text;
  };
  const TCase cases[] = {
      {{Field("A", 'N', 0, 0, 8)}, "当前索引只支持字符类型"},
      {{Field("A", 'C', 0, 0, 8), Field("B", 'C', 1, 0, 8)}, "当前索引字段选项必须一致"},
      {{Field("A", 'C', 0, 1, 8), Field("B", 'C', 0, 0, 8)}, "当前索引字段选项必须一致"},
      // The type of a field is checked before its options.
      {{Field("A", 'C', 0, 0, 8), Field("B", 'D', 1, 1, 8)}, "当前索引只支持字符类型"},
  };
  const std::string file = dir.File("refused.idx");
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh object for each row, so the checks below see only what the refused call left behind.
    TStrBtIdxFile index(nullptr);
    try {
      index.CreateIndex(file, "X", c.fields, true, 0);
      ADD_FAILURE() << "not refused";
    } catch (const EBtIdxError &e) {
      EXPECT_EQ(e.Message(), c.text);
    }
    // The refusal must come before the file is created and before the engine gets a key length or
    // a root.
    EXPECT_FALSE(PathExists(file));
    EXPECT_EQ(EngineOf(index).KeyLength, 0);
    EXPECT_EQ(EngineOf(index).Root, nullptr);
  }
}

TEST(BtIdxFile, SeveralFieldsMakeOneKeyAndTheirOptionsTheComparer) {
  ScratchDir dir;
  TTemporaryIndex index;
  index->CreateIndex(dir.File("two.idx"), "TWO",
                     {Field("A", 'C', 1, 1, 5), Field("B", 'C', 1, 1, 6)}, true, 0);
  // The key length is the sum 5 + 6; its slot is rounded up to a multiple of 4, so 11 becomes 12.
  EXPECT_EQ(EngineOf(*index).KeyLength, 11);
  EXPECT_EQ(EngineOf(*index).KeySlotSize, 12);
  EXPECT_EQ(index->Comparer()->Descending, 1);
  EXPECT_EQ(index->Comparer()->CaseSensitive, 1);
  // Two fields: 772 header bytes still fit two 512-byte pages.
  EXPECT_EQ(EngineOf(*index).Root->NodeNo, 2);
  const std::string bytes = ReadBytes(dir.File("two.idx"));
  // 652 holds the field count, 546 and 547 the two option flags of the first block. Field records
  // are 48 bytes long, so the second starts at 676 + 48 = 724 with its name.
  EXPECT_EQ(At<uint16_t>(bytes, 652), 2);
  EXPECT_EQ(bytes[544 + 2], 1);
  EXPECT_EQ(bytes[544 + 3], 1);
  EXPECT_EQ(bytes.substr(724, 1), "B");
  // Descending: a sorts after b.
  EXPECT_GT(index->CompareKeys("a\0\0\0\0\0\0\0\0\0\0", "b\0\0\0\0\0\0\0\0\0\0"), 0);
}

TEST(BtIdxFile, FlushWritesOnlyWhatChangedAndStoresTheStamp) {
  TTemporaryIndex index;
  TCountingFile::Writes = 0;
  // Set before the creation, so the file is opened through the counting class from the start.
  index->SetFileClass(Win32FileClass<TCountingFile>());
  index->CreateTemporary(8, true, 0);
  const std::string name = index->FileObject()->FileName();
  EXPECT_GT(TCountingFile::Writes, 0);

  TCountingFile::Writes = 0;
  // Creation has already written everything, so this flush must not even renew the status block.
  index->Flush();
  EXPECT_EQ(TCountingFile::Writes, 0);

  EngineOf(*index).Root->MarkDirty();
  FILETIME stamp;
  stamp.dwLowDateTime = 0x89ABCDEF;
  stamp.dwHighDateTime = 0x01234567;
  const uint64_t before = FileTimeValue(CurrentFileTime());
  // The given stamp goes to offset 96, high half first in value, while offset 88 still gets the
  // current time.
  index->Flush(&stamp);
  const uint64_t after = FileTimeValue(CurrentFileTime());
  EXPECT_EQ(TCountingFile::Writes, 2); // the root page and the status block
  EXPECT_FALSE(EngineOf(*index).Root->Dirty());
  const std::string bytes = ReadBytes(name);
  EXPECT_EQ(At<uint64_t>(bytes, 96), 0x0123456789ABCDEFull);
  EXPECT_GE(At<uint64_t>(bytes, 88), before);
  EXPECT_LE(At<uint64_t>(bytes, 88), after);

  TCountingFile::Writes = 0;
  // The flush before must have cleared every dirty mark, or the same pages would be written again.
  index->Flush();
  EXPECT_EQ(TCountingFile::Writes, 0);

  // In read-only mode nothing is written, even a changed page.
  EngineOf(*index).Root->MarkDirty();
  EngineOf(*index).ReadOnlyMode = true;
  index->Flush();
  EXPECT_EQ(TCountingFile::Writes, 0);
  EngineOf(*index).ReadOnlyMode = false;
}

TEST(BtIdxFile, SetFileClassReopensAnOpenIndexUnderItsName) {
  TTemporaryIndex index;
  index->CreateTemporary(8, true, 0);
  const std::string name = index->FileObject()->FileName();
  // The file is already open here, so the object must be exchanged for one of the new class and
  // the same file opened again.
  index->SetFileClass(Win32FileClass<TCountingFile>());
  ASSERT_NE(dynamic_cast<TCountingFile *>(index->FileObject()), nullptr);
  EXPECT_TRUE(index->FileObject()->Active());
  EXPECT_EQ(index->FileObject()->FileName(), name);
  EXPECT_TRUE(index->FileObject()->RandomAccess());
  // Filled with ones, so the zeros of the empty root can only come from a real read through the
  // new object.
  std::vector<uint8_t> page(512, 1);
  index->ReadNode(page.data(), 2);
  EXPECT_EQ(page, std::vector<uint8_t>(512, 0));
}

TEST(BtIdxFile, DestructionFlushesAndKeepsTheFileDestroyAndDeleteRemovesIt) {
  std::string name;
  {
    auto *index = new TStrBtIdxFile(nullptr);
    index->CreateTemporary(8, true, 0);
    name = index->FileObject()->FileName();
    // A second root-sized page in use, as after growth, and a dirty root.
    EngineOf(*index).KeyCount = 5; // as the status block must show it
    // Takes a fourth page after the two header pages and the root, so the file must end at 4 * 512
    // = 2048 bytes.
    TBtIdxNode *extra = EngineOf(*index).NewNode(0, 0);
    extra->MarkDirty();
    EngineOf(*index).Root->MarkDirty();
    delete index;
  }
  ASSERT_TRUE(PathExists(name));
  const std::string bytes = ReadBytes(name);
  EXPECT_EQ(bytes.size(), 2048u);
  EXPECT_EQ(At<uint64_t>(bytes, 64), bytes.size());
  EXPECT_EQ(At<uint64_t>(bytes, 72), 5u);
  EXPECT_EQ(At<uint64_t>(bytes, 80), 4u);
  // The index was a plain pointer and its destructor keeps the file, so the test removes it
  // itself.
  DeleteFileA(name.c_str());

  auto *index = new TStrBtIdxFile(nullptr);
  index->CreateTemporary(8, false, 0);
  name = index->FileObject()->FileName();
  ASSERT_TRUE(PathExists(name));
  TStrBtIdxFile::DestroyAndDelete(index);
  EXPECT_FALSE(PathExists(name));

  TStrBtIdxFile::DestroyAndDelete(nullptr);
  // An object that never created an index has no file to delete.
  TStrBtIdxFile::DestroyAndDelete(new TStrBtIdxFile(nullptr));
}

TEST(BtIdxFile, AnExistingFileIsReplaced) {
  ScratchDir dir;
  const std::string file = dir.File("old.idx");
  // Longer than the new index's 1536 bytes, so a file overwritten without being cut first would
  // keep its old tail and fail the size check.
  kestrin_test::WriteBytes(file, std::string(5000, 'x'));
  TTemporaryIndex index;
  index->CreateSingleField(file, 8, true, 0);
  EXPECT_EQ(FileSizeOnDisk(file), 1536u);
  EXPECT_EQ(ReadBytes(file).substr(0, 15), "XBDataIndexFile");
}
