// TStrBtIdxFile: the B+tree index of character keys kept in a disk file of
// fixed-size pages, and the records of that file's format.
//
// Index file (all numbers little-endian; P = page size, F = key fields,
// H = ceil((676 + 48 * F) / P) header pages):
//   0            512      TBtIdxFileHeader, with the TBtIdxFileStatus at 64
//   512          164      TBtIdxDescriptor
//   676          48 * F   TBtIdxFieldDesc, in the order given at creation
//   ...          up to H * P never written, reads as zero
//   n * P        P        node page n (H <= n < PageCount), the node layout of
//                         btree/BtIdxEngine.h; the root is created at page H
// After every Flush that rewrites the status block the file is PageCount * P
// bytes. Offsets are 64-bit, so an index may pass 4 GiB.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btree/BTreeIDX.h"
#include "framework/HostCall.h"
#include "win32file/VonkWin.h"

namespace kestrin {

#pragma pack(push, 1)

// The status block, rewritten by every Flush that follows a page write.
struct TBtIdxFileStatus {
  uint64_t FileSize;  // PageCount * P
  uint64_t KeyCount;  // entries in the index
  uint64_t PageCount; // header pages and node pages
  FILETIME FlushTime; // UTC time of this flush
  FILETIME Stamp;     // the time given to Flush, else FlushTime
  uint8_t Reserved[24];
};
static_assert(sizeof(TBtIdxFileStatus) == 64, "the status block is 64 bytes");

struct TBtIdxFileHeader {
  char Signature[16]; // kBtIdxSignature and a NUL
  char Version[8];    // kBtIdxVersion and a NUL
  uint32_t Magic;     // kBtIdxMagic
  uint16_t Version1;  // kBtIdxVersion1
  uint16_t Version2;  // kBtIdxVersion2
  uint8_t Reserved1[32];
  TBtIdxFileStatus Status; // at offset 64
  uint8_t Reserved2[384];
};
static_assert(sizeof(TBtIdxFileHeader) == 512, "the file header is 512 bytes");

// The fixed values of a new file's header.
constexpr char kBtIdxSignature[] = "XBDataIndexFile";
constexpr char kBtIdxVersion[] = "2000.08";
constexpr uint32_t kBtIdxMagic = 65536;
constexpr uint16_t kBtIdxVersion1 = 1;
constexpr uint16_t kBtIdxVersion2 = 1;
static_assert(sizeof kBtIdxSignature <= sizeof TBtIdxFileHeader::Signature, "signature fits");
static_assert(sizeof kBtIdxVersion <= sizeof TBtIdxFileHeader::Version, "version fits");

// The index parameters; the descriptor holds three identical copies.
struct TBtIdxParams {
  uint8_t Reserved0;
  uint8_t Unique;     // 1: keys must be unique
  uint8_t Descending; // the collation bytes of the field descriptors
  uint8_t CaseSensitive;
  uint16_t Order;
  uint16_t MinEntries;
  uint16_t KeyLength;
  uint16_t KeySlotSize;
  uint16_t EntrySize;
  uint16_t PageShift;
  int32_t RootNode; // the root's node number, H
  uint8_t Reserved[16];
};
static_assert(sizeof(TBtIdxParams) == 36, "the index parameters are 36 bytes");

struct TBtIdxDescriptor {
  char IndexName[32];     // at most 31 characters, NUL-terminated
  TBtIdxParams Params[3]; // at 32, 68 and 104
  uint16_t FieldCount;    // at 140
  uint8_t Reserved[22];
};
static_assert(sizeof(TBtIdxDescriptor) == 164, "the index descriptor is 164 bytes");

// A key field as the caller describes it; written to the file unchanged.
struct TBtIdxFieldDesc {
  char Name[32];         // NUL-padded
  char FieldType;        // 'C', character data: the only type accepted
  uint8_t Descending;    // non-zero: descending order
  uint8_t CaseSensitive; // non-zero: case-sensitive comparison
  uint8_t Reserved1;
  uint16_t FieldLength; // bytes
  uint8_t Reserved2[10];
};
static_assert(sizeof(TBtIdxFieldDesc) == 48, "a field descriptor is 48 bytes");

#pragma pack(pop)

constexpr int32_t kBtIdxHeaderAreaBase = sizeof(TBtIdxFileHeader) + sizeof(TBtIdxDescriptor);

// The present time as a FILETIME in UTC.
FILETIME CurrentFileTime();

// The string index file. A life: construct, CreateIndex / CreateSingleField /
// CreateTemporary, the tree's operations, then DestroyAndDelete (or delete,
// which keeps the file). The index file is only ever created, never reopened.
class TStrBtIdxFile : public TCustomBTreeIDX {
public:
  // No index yet; the file object (TWin32File) is closed and has no name.
  explicit TStrBtIdxFile(TComponent *owner);
  // Flushes, frees every node, closes the file. Never raises: a failure of
  // the last writes is lost here (call Flush first to see it).
  ~TStrBtIdxFile() override;

  // Replaces the file object by a new one of FileClass with the old one's
  // settings, and reopens it when the old one was open.
  void SetFileClass(TWin32FileClass fileClass);

  // Page I/O: page PageNo at offset PageNo * P. A page outside 1 .. PageCount
  // - 1 raises "索引文件被严重破坏，无法恢复：找不到索引接点 <PageNo>" and
  // touches nothing; so does a page that the file does not hold whole (cut
  // short), after Buffer took what was there. WriteNode marks the status
  // block for the next Flush.
  void ReadNode(void *buffer, int32_t pageNo) override;
  void WriteNode(const void *buffer, int32_t pageNo) override;

  // Writes every Dirty cached page and, when a page was written since the
  // last status write, sizes the file to PageCount * P and rewrites the
  // status block (Stamp, or the flush time when null) and flushes the file's
  // buffers. Nothing at all in ReadOnlyMode or before an index exists.
  void Flush(const FILETIME *stamp = nullptr);

  // Creates the index file FileName, made absolute against the current
  // folder (an existing file is deleted first, or overwritten when it cannot
  // be), with its header, descriptor and Fields, and the empty root at page
  // H. Raises "当前索引只支持字符类型" for a field type other than 'C' and
  // "当前索引字段选项必须一致" when the fields' collation bytes differ, before
  // anything is touched; file errors come from the file object. Fields must
  // not be empty.
  void CreateIndex(const std::string &fileName, const std::string &indexName,
                   const std::vector<TBtIdxFieldDesc> &fields, bool unique, uint32_t expectedCount);
  // CreateIndex with one ascending, case-insensitive field "TEMP" of
  // KeyLength bytes, the index named "TEMP".
  void CreateSingleField(const std::string &fileName, uint16_t keyLength, bool unique,
                         uint32_t expectedCount);
  // CreateSingleField on a new ".TMP" name in the system's temporary folder
  // (absolute, as FileObject()->FileName() then gives it). The file is
  // created new: a name that another caller takes between its making and the
  // creation gives way to the next name MakeTempFileName makes, so no
  // existing file is ever taken over.
  void CreateTemporary(uint16_t keyLength, bool unique, uint32_t expectedCount);

  // Frees Index (as its destructor does) and deletes its file, by the
  // absolute name it was created under; nothing for null. Never raises: a
  // failed final write or delete is ignored, since the file is given up
  // either way. TTemporaryIndex does this for its owner.
  static void DestroyAndDelete(TStrBtIdxFile *index) noexcept;

  bool HeaderDirty() const { return headerDirty_; }
  TWin32File *FileObject() const { return fileObject_.get(); }
  TStrKeyComper *Comparer() const { return comparer_.get(); }

private:
  // The steps of CreateIndexFile: the file created (FileName made absolute
  // and replaced, or with Temporary a new temporary file) and opened; the
  // header, descriptor and Fields written.
  void OpenNewFile(const std::string &fileName, bool temporary);
  void WriteHeader(const TBtIdxGeometry &geometry, const std::vector<TBtIdxFieldDesc> &fields,
                   int32_t headerPages);
  // CreateIndex on FileName, or with Temporary on a new temporary file.
  void CreateIndexFile(const std::string &fileName, bool temporary, const std::string &indexName,
                       const std::vector<TBtIdxFieldDesc> &fields, bool unique,
                       uint32_t expectedCount);
  // Seeks to page PageNo after checking its number and opening the file.
  void SeekPage(int32_t pageNo);

  bool headerDirty_ = false;
  std::unique_ptr<TWin32File> fileObject_;
  std::unique_ptr<TStrKeyComper> comparer_;
};

// The owner of an index whose file is given up with it (the comparison's
// temporary index): it makes a new TStrBtIdxFile and, when it goes or at
// DestroyAndDelete, destroys the index and deletes its file. Never raises
// from either.
class TTemporaryIndex {
public:
  TTemporaryIndex() : index_(new TStrBtIdxFile(nullptr)) {}

  TStrBtIdxFile *operator->() const { return index_.get(); }
  TStrBtIdxFile &operator*() const { return *index_; }
  // Null once DestroyAndDelete has run.
  TStrBtIdxFile *Get() const { return index_.get(); }
  // Destroys the index and deletes its file now; nothing the second time.
  void DestroyAndDelete() noexcept { index_.reset(); }

private:
  struct TDestroyAndDelete {
    void operator()(TStrBtIdxFile *index) const noexcept { TStrBtIdxFile::DestroyAndDelete(index); }
  };
  std::unique_ptr<TStrBtIdxFile, TDestroyAndDelete> index_;
  // An abandoned call leaves no index file behind either.
  TAbandonStep abandon_{
      [](void *self) { static_cast<TTemporaryIndex *>(self)->DestroyAndDelete(); }, this};
};

} // namespace kestrin
