// TCustomBTreeIDX: the index its callers use, on an engine whose page store
// is the index's own ReadNode and WriteNode.
#include "btree/BTreeIDX.h"

#include "btree/BtIdxEngine.h"

namespace kestrin {

namespace {

// The engine of an index: its pages go through the index's store.
class TIndexEngine final : public TBtIdxEngine {
public:
  explicit TIndexEngine(TCustomBTreeIDX &index) : index_(index) {}
  // Page traffic runs back from the engine to the index, so a load or write-back inside an engine
  // call re-enters the index's store, and an exception raised there travels out through the
  // engine.
  void ReadNode(void *buffer, int32_t nodeNo) override { index_.ReadNode(buffer, nodeNo); }
  void WriteNode(const void *buffer, int32_t nodeNo) override { index_.WriteNode(buffer, nodeNo); }

private:
  // Not owned: the index owns this engine and so outlives it.
  TCustomBTreeIDX &index_;
};

} // namespace

TBtIdxEngine &EngineOf(TCustomBTreeIDX &index) { return *index.engine_; }

// The index is still under construction here, so the engine may only keep the reference; no page
// is read or written until a tree exists.
TCustomBTreeIDX::TCustomBTreeIDX(TComponent *owner)
    : TComponent(owner), engine_(std::make_unique<TIndexEngine>(*this)) {}

// Destroying the engine drops cached nodes unwritten, and a derived store's WriteNode is already
// out of reach by now.
TCustomBTreeIDX::~TCustomBTreeIDX() = default;

int32_t TCustomBTreeIDX::CompareKeys(const void *a, const void *b) const {
  return engine_->CompareKeys(a, b);
}

int32_t TCustomBTreeIDX::CompareKeys(const void *a, const void *b, int32_t len) const {
  return engine_->CompareKeys(a, b, len);
}

// A null decode sends every comparison to func; otherwise decoded numbers must order keys exactly
// as func does, or searches go astray.
void TCustomBTreeIDX::SetKeyCompare(TBtIdxKeyCompareFunc func, void *context,
                                    TBtIdxKeyDecodeFunc decode) {
  engine_->SetKeyCompare(func, context, decode);
}

int32_t TCustomBTreeIDX::First() { return engine_->First(); }
int32_t TCustomBTreeIDX::Next() { return engine_->Next(); }
bool TCustomBTreeIDX::Find(const void *key, int32_t &data) { return engine_->Find(key, data); }
int32_t TCustomBTreeIDX::ReadKey(void *buffer, int32_t len, int32_t pos) {
  return engine_->ReadKey(buffer, len, pos);
}
void TCustomBTreeIDX::SetData(int32_t value) { engine_->SetData(value); }
bool TCustomBTreeIDX::Eof() const { return engine_->Cursor.Eof; }

void TCustomBTreeIDX::Insert(const std::string &key, int32_t value) { engine_->Insert(key, value); }
void TCustomBTreeIDX::DeleteCurrent() { engine_->DeleteCurrent(); }

int32_t TCustomBTreeIDX::KeyCount() const { return engine_->KeyCount; }
int32_t TCustomBTreeIDX::PageCount() const { return engine_->PageCount; }
uint8_t TCustomBTreeIDX::PageShift() const { return engine_->PageShift; }
bool TCustomBTreeIDX::Modified() const { return engine_->Modified; }
bool TCustomBTreeIDX::ReadOnlyMode() const { return engine_->ReadOnlyMode; }

// headerPages becomes the root's page number, so it must be at least 1, as 0 means no node.
void TCustomBTreeIDX::CreateTree(const TBtIdxGeometry &geometry, int32_t headerPages) {
  engine_->CreateTree(geometry, headerPages);
}

void TCustomBTreeIDX::WriteDirtyNodes() { engine_->WriteDirtyNodes(); }

// Write failures are swallowed and those changes lost; WriteDirtyNodes beforehand lets the caller
// see them.
void TCustomBTreeIDX::ReleaseAllNodesQuietly() noexcept { engine_->ReleaseAllNodesQuietly(); }

} // namespace kestrin
