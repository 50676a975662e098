// TStrBtIdxFile: creation of the index file, page input and output, flushing
// of pages and the status block, destruction and removal of the file.
#include "indexfile/BtIdxFile.h"

#include <algorithm>
#include <cstring>

#include "foundation/VonkLib.h"
#include "framework/Format.h"
#include "framework/Handles.h"

namespace kestrin {

namespace {

const char *const kCharFieldsOnlyText = "当前索引只支持字符类型";
const char *const kFieldOptionsDifferText = "当前索引字段选项必须一致";

// Name made absolute against the current folder of this moment, so that a
// later change of that folder (a host handler may make one while the
// comparison dispatches) neither moves the index nor what is deleted with it.
// Name as given when the system cannot resolve it: the open then says why.
std::string FullPathName(const std::string &name) {
  if (name.empty())
    return name;
  std::string full(MAX_PATH, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length =
        GetFullPathNameA(name.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (length == 0)
      return name;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.assign(std::size_t(length) + 1, '\0'); // the answer counts the zero byte
  }
  return name;
}

// Creates Name as a new, empty file, and false when a file or a folder of
// that name is there already. Any other failure counts as created: the
// open that follows fails the same way and reports it in its own words.
bool ClaimNewFile(const std::string &name) {
  TKernelHandle file(CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Empty())
    return true;
  const DWORD code = GetLastError();
  return code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS;
}

// What the fields say of the key: its length and the collation they share.
struct TKeyFields {
  int32_t KeyLength = 0;
  uint8_t Descending = 0;
  uint8_t CaseSensitive = 0;
};

// Checks the fields (character data only, one collation for all) and adds
// up their lengths; raises before anything is touched.
TKeyFields CheckFields(const std::vector<TBtIdxFieldDesc> &fields) {
  Assert(!fields.empty(), "BtIdxFile", __LINE__);
  TKeyFields key;
  key.Descending = fields[0].Descending;
  key.CaseSensitive = fields[0].CaseSensitive;
  for (const TBtIdxFieldDesc &field : fields) {
    if (field.FieldType != 'C')
      throw EBtIdxError(kCharFieldsOnlyText);
    if (field.Descending != key.Descending || field.CaseSensitive != key.CaseSensitive)
      throw EBtIdxError(kFieldOptionsDifferText);
    key.KeyLength += field.FieldLength;
  }
  return key;
}

// The shape of a new index of keys of KeyLength bytes sized for
// ExpectedCount entries.
TBtIdxGeometry IndexGeometry(const std::string &indexName, bool unique, int32_t keyLength,
                             uint32_t expectedCount) {
  TBtIdxGeometry geometry;
  geometry.IndexName = indexName;
  geometry.Unique = unique;
  geometry.KeyLength = keyLength;
  geometry.Order = CalcKeyLayout(keyLength, expectedCount, geometry.KeySlotSize, geometry.EntrySize,
                                 geometry.PageShift) &
                   0xFFFF;
  geometry.MinEntries = (geometry.Order + 1) / 2 - 1;
  return geometry;
}

// Bytes of the header, the descriptor and FieldCount field descriptors.
int32_t HeaderArea(int32_t fieldCount) {
  return kBtIdxHeaderAreaBase + int32_t(sizeof(TBtIdxFieldDesc)) * fieldCount;
}

// Pages before the root: the header area, rounded up to whole pages.
int32_t HeaderPages(const TBtIdxGeometry &geometry, int32_t fieldCount) {
  return (geometry.PageSize() + HeaderArea(fieldCount) - 1) / geometry.PageSize();
}

// The one key field of CreateSingleField: "TEMP", character data of
// KeyLength bytes, ascending, ignoring case.
TBtIdxFieldDesc SingleField(uint16_t keyLength) {
  TBtIdxFieldDesc field;
  std::memset(&field, 0, sizeof field);
  std::memcpy(field.Name, "TEMP", 4);
  field.FieldType = 'C';
  field.FieldLength = keyLength;
  return field;
}

} // namespace

FILETIME CurrentFileTime() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  FILETIME result;
  SystemTimeToFileTime(&now, &result);
  return result;
}

TStrBtIdxFile::TStrBtIdxFile(TComponent *owner)
    : TCustomBTreeIDX(owner), comparer_(std::make_unique<TStrKeyComper>()) {
  SetKeyCompare(StrKeyCompare, comparer_.get(), StrKeyDecode);
  SetFileClass(Win32FileClass<TWin32File>());
}

TStrBtIdxFile::~TStrBtIdxFile() {
  try {
    Flush();
  } catch (...) {
    // A destructor cannot report; the pages still dirty are tried once more.
  }
  // The nodes go while this object can still write their pages.
  ReleaseAllNodesQuietly();
  fileObject_.reset();
}

void TStrBtIdxFile::SetFileClass(TWin32FileClass fileClass) {
  const bool wasActive = fileObject_ && fileObject_->Active();
  std::unique_ptr<TWin32File> file(fileClass(nullptr));
  file->CopySettings(fileObject_.get());
  fileObject_ = std::move(file); // the old object closes its file as it goes
  fileObject_->SetActive(wasActive);
}

void TStrBtIdxFile::SeekPage(int32_t pageNo) {
  if (pageNo <= 0 || pageNo >= PageCount())
    RaiseCorrupted(Format(kBtIdxNoNodeText, {pageNo}));
  if (!fileObject_->Active())
    fileObject_->SetActive(true);
  const uint64_t offset = uint64_t(pageNo) << PageShift();
  fileObject_->Seek(uint32_t(offset), int32_t(offset >> 32), FILE_BEGIN);
}

void TStrBtIdxFile::ReadNode(void *buffer, int32_t pageNo) {
  SeekPage(pageNo);
  // Every page below PageCount was written before it can be read back: a
  // page the file does not hold whole was cut off, and its rest is no page.
  if (fileObject_->Read(buffer, PageSize()) != PageSize())
    RaiseCorrupted(Format(kBtIdxNoNodeText, {pageNo}));
}

void TStrBtIdxFile::WriteNode(const void *buffer, int32_t pageNo) {
  SeekPage(pageNo);
  fileObject_->Write(buffer, PageSize());
  headerDirty_ = true;
}

void TStrBtIdxFile::Flush(const FILETIME *stamp) {
  if (ReadOnlyMode() || !Modified())
    return;
  WriteDirtyNodes();
  if (!headerDirty_)
    return;
  if (!fileObject_->Active())
    fileObject_->SetActive(true);
  const uint64_t fileSize = uint64_t(PageCount()) << PageShift();
  fileObject_->SetSize(uint32_t(fileSize), uint32_t(fileSize >> 32));
  TBtIdxFileStatus status;
  std::memset(&status, 0, sizeof status);
  status.FileSize = fileSize;
  status.KeyCount = uint32_t(KeyCount());
  status.PageCount = uint32_t(PageCount());
  status.FlushTime = CurrentFileTime();
  status.Stamp = stamp != nullptr ? *stamp : status.FlushTime;
  fileObject_->Seek(offsetof(TBtIdxFileHeader, Status), 0, FILE_BEGIN);
  fileObject_->Write(&status, sizeof status);
  fileObject_->Flush();
  headerDirty_ = false;
}

void TStrBtIdxFile::CreateIndex(const std::string &fileName, const std::string &indexName,
                                const std::vector<TBtIdxFieldDesc> &fields, bool unique,
                                uint32_t expectedCount) {
  CreateIndexFile(fileName, false, indexName, fields, unique, expectedCount);
}

void TStrBtIdxFile::CreateIndexFile(const std::string &fileName, bool temporary,
                                    const std::string &indexName,
                                    const std::vector<TBtIdxFieldDesc> &fields, bool unique,
                                    uint32_t expectedCount) {
  const TKeyFields key = CheckFields(fields);
  const TBtIdxGeometry geometry = IndexGeometry(indexName, unique, key.KeyLength, expectedCount);
  comparer_->Descending = key.Descending != 0;
  comparer_->CaseSensitive = key.CaseSensitive != 0;
  // Whether hexadecimal keys may skip the locale is decided for the user's
  // locale of this moment.
  comparer_->UseLocale(kUserDefaultLocale);
  OpenNewFile(fileName, temporary);
  const int32_t headerPages = HeaderPages(geometry, int32_t(fields.size()));
  WriteHeader(geometry, fields, headerPages);
  CreateTree(geometry, headerPages);
  headerDirty_ = true;
  Flush();
}

void TStrBtIdxFile::OpenNewFile(const std::string &fileName, bool temporary) {
  std::string fullName;
  if (temporary) {
    // A name is only checked when it is made: another caller (a thread of the
    // host, another process) may take it before the file exists, so the file
    // is created new, and a name taken meanwhile gives way to the next one.
    do
      fullName = FullPathName(MakeTempFileName("", ""));
    while (!ClaimNewFile(fullName));
  } else {
    fullName = FullPathName(fileName);
    DeleteFileA(fullName.c_str()); // a file that cannot go is overwritten
  }
  fileObject_->SetFileName(fullName);
  fileObject_->SetRandomAccess(true);
  fileObject_->SetTrucExisting(false);
  fileObject_->SetActive(true);
}

void TStrBtIdxFile::WriteHeader(const TBtIdxGeometry &geometry,
                                const std::vector<TBtIdxFieldDesc> &fields, int32_t headerPages) {
  const int32_t fieldCount = int32_t(fields.size());
  TBtIdxFileHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.Signature, kBtIdxSignature, sizeof kBtIdxSignature);
  std::memcpy(header.Version, kBtIdxVersion, sizeof kBtIdxVersion);
  header.Magic = kBtIdxMagic;
  header.Version1 = kBtIdxVersion1;
  header.Version2 = kBtIdxVersion2;
  header.Status.FileSize = uint32_t(HeaderArea(fieldCount));
  header.Status.FlushTime = CurrentFileTime();
  header.Status.PageCount = uint32_t(headerPages + 1);
  fileObject_->Seek(0, 0, FILE_BEGIN);
  fileObject_->Write(&header, sizeof header);

  TBtIdxDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::memcpy(descriptor.IndexName, geometry.IndexName.data(),
              std::min<std::size_t>(geometry.IndexName.size(), sizeof descriptor.IndexName - 1));
  TBtIdxParams &params = descriptor.Params[0];
  params.Unique = geometry.Unique ? 1 : 0;
  // The collation bytes as the fields give them (CreateIndexFile checked
  // that all fields share them).
  params.Descending = fields[0].Descending;
  params.CaseSensitive = fields[0].CaseSensitive;
  params.Order = uint16_t(geometry.Order);
  params.MinEntries = uint16_t(geometry.MinEntries);
  params.KeyLength = uint16_t(geometry.KeyLength);
  params.KeySlotSize = uint16_t(geometry.KeySlotSize);
  params.EntrySize = uint16_t(geometry.EntrySize);
  params.PageShift = geometry.PageShift;
  params.RootNode = headerPages;
  descriptor.Params[1] = params;
  descriptor.Params[2] = params;
  descriptor.FieldCount = uint16_t(fieldCount);
  fileObject_->Write(&descriptor, sizeof descriptor);
  fileObject_->Write(fields.data(), int32_t(sizeof(TBtIdxFieldDesc)) * fieldCount);
}

void TStrBtIdxFile::CreateSingleField(const std::string &fileName, uint16_t keyLength, bool unique,
                                      uint32_t expectedCount) {
  CreateIndex(fileName, "TEMP", {SingleField(keyLength)}, unique, expectedCount);
}

void TStrBtIdxFile::CreateTemporary(uint16_t keyLength, bool unique, uint32_t expectedCount) {
  CreateIndexFile("", true, "TEMP", {SingleField(keyLength)}, unique, expectedCount);
}

void TStrBtIdxFile::DestroyAndDelete(TStrBtIdxFile *index) noexcept {
  if (index == nullptr)
    return;
  std::string fileName;
  if (index->FileObject() != nullptr)
    fileName = index->FileObject()->FileName();
  delete index;
  if (!fileName.empty())
    DeleteFileA(fileName.c_str());
}

} // namespace kestrin
