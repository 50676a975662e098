// The model-based driver of an index: random operations mirrored by a
// std::multimap, checked against it after every step.
#include "support/btree/BtIdxModel.h"

#include "support/btree/BtIdxShape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

using namespace kestrin;

namespace kestrin_test {

namespace {

// Applies random operations to a tree and to a multimap from id to value, and reports the first
// difference. Step picks one operation by weight, and Drain deletes until nothing is left. An
// operation updates both sides, compares the cursor with the expected model entry, and then has
// AfterOperation check the key count and the shape of the tree. Ids become keys through ModelKey
// and are read back through ModelKeyId. Random choices come from one generator seeded in the
// constructor, so a run is repeated by the same seed and calls.
const char kHexDigits[] = "0123456789ABCDEF";

// The cursor as the tree holds it, to see that an operation left it alone.
struct TCursorState {
  TBtIdxNode *Current;
  int32_t CurIndex;
  uint8_t Bof;
  uint8_t Eof;
  bool operator==(const TCursorState &other) const {
    return Current == other.Current && CurIndex == other.CurIndex && Bof == other.Bof &&
           Eof == other.Eof;
  }
};

TCursorState CursorOf(const TBtIdxEngine &tree) {
  return {tree.Cursor.Current, tree.Cursor.CurIndex, tree.Cursor.Bof, tree.Cursor.Eof};
}

} // namespace

// The first eight bytes are the id in hexadecimal, highest digit first, so 0x2A starts with
// "0000002A". Digits sort before capital letters as bytes, so keys compare in the same order as
// their ids, which the multimap comparison depends on.
std::string ModelKey(uint32_t id, int32_t keyLength) {
  std::string key(keyLength, '\0');
  for (int i = 0; i < 8 && i < keyLength; ++i)
    key[i] = kHexDigits[(id >> (28 - 4 * i)) & 15];
  // The bytes past the eighth are also computed from the id, so ModelKeyId can notice damage
  // there. They do not affect the order, since different ids already differ in the first eight
  // bytes.
  const uint32_t mixed = id * 2654435761u;
  for (int i = 8; i < keyLength; ++i)
    key[i] = kHexDigits[(mixed >> (4 * (i % 8))) & 15];
  return key;
}

// Reads the id from the first eight bytes, then rebuilds the whole key and compares it. Keys
// shorter than eight bytes are refused because they do not hold the full id.
bool ModelKeyId(const void *key, int32_t keyLength, uint32_t &id) {
  const char *bytes = static_cast<const char *>(key);
  if (keyLength < 8)
    return false;
  id = 0;
  for (int i = 0; i < 8; ++i) {
    // A zero byte is ruled out first, because strchr would find the string's terminator and yield
    // a digit of 16.
    const char *digit = bytes[i] == '\0' ? nullptr : std::strchr(kHexDigits, bytes[i]);
    if (digit == nullptr)
      return false;
    id = (id << 4) | static_cast<uint32_t>(digit - kHexDigits);
  }
  return std::string(bytes, keyLength) == ModelKey(id, keyLength);
}

const char *KeyOrderName(TKeyOrder order) {
  switch (order) {
  case TKeyOrder::Ascending:
    return "ascending";
  case TKeyOrder::Descending:
    return "descending";
  case TKeyOrder::Random:
    return "random";
  case TKeyOrder::Clustered:
    return "clustered";
  case TKeyOrder::EndClusters:
    return "endClustered";
  }
  return "?";
}

// The tree must already have a root and hold no keys, as the model starts empty. The root's page
// number is kept because Drain expects the emptied tree to have the same root.
TBtIdxModel::TBtIdxModel(TBtIdxEngine &tree, uint32_t seed, TKeyOrder order, uint32_t keySpace)
    : tree_(tree), seed_(seed), order_(order), keySpace_(keySpace), random_(seed),
      rootNo_(tree.Root->NodeNo) {
  // Descending ids are lowered before use, so the first new one is 0x7FFFFFFE.
  if (order_ == TKeyOrder::Descending)
    cursorId_ = 0x7FFFFFFF;
}

// Returns false so that a check can report and leave in one statement. ADD_FAILURE does not stop
// the test, so failed_ is what makes later steps do nothing.
bool TBtIdxModel::Fail(const std::string &what) {
  ADD_FAILURE() << "seed " << seed_ << ", step " << step_ << " (" << KeyOrderName(order_)
                << (tree_.Unique ? ", unique" : ", non-unique") << ", Order " << tree_.Order
                << "): " << what;
  failed_ = true;
  return false;
}

// The model must already reflect the operation, since its size is compared with KeyCount.
// CheckTreeShape describes a problem in text, and an empty text means the shape is right.
bool TBtIdxModel::AfterOperation(const char *operation) {
  if (tree_.KeyCount != static_cast<int32_t>(model_.size()))
    return Fail(std::string(operation) + ": KeyCount " + std::to_string(tree_.KeyCount) +
                ", model " + std::to_string(model_.size()));
  const std::string shape = CheckTreeShape(tree_);
  if (!shape.empty())
    return Fail(std::string(operation) + ": " + shape);
  return true;
}

uint32_t TBtIdxModel::NextNewId() {
  // In a non-unique tree about one draw in three repeats the previous id to build runs of equal
  // keys. A unique tree skips this draw, so the same seed gives it a different sequence.
  const bool repeat = !tree_.Unique && random_() % 3 == 0;
  switch (order_) {
  case TKeyOrder::Ascending:
    if (!repeat)
      ++cursorId_;
    return cursorId_;
  case TKeyOrder::Descending:
    if (!repeat)
      --cursorId_;
    return cursorId_;
  case TKeyOrder::Random:
    return random_() % keySpace_;
  case TKeyOrder::Clustered:
  case TKeyOrder::EndClusters:
    if (clusterLeft_ == 0) {
      uint32_t offset = random_() % keySpace_;
      // End clusters start within KeySpace of 0 or of 0xFFFFFFFF, one in four
      // right at the end, and may run across the wrap: the tree then holds
      // 0 and 0xFFFFFFFF themselves.
      if (order_ == TKeyOrder::EndClusters) {
        if (random_() % 4 == 0)
          offset %= 16;
        // An offset of 3 becomes 0xFFFFFFFC. With a step of 1 and no repeats, the ids that follow
        // are 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF and then 0.
        if (random_() % 2 == 0)
          offset = 0xFFFFFFFFu - offset;
      }
      cursorId_ = offset;
      // A cluster lasts 5 to 44 draws, all moving in the same direction.
      clusterLeft_ = 5 + static_cast<int>(random_() % 40);
      clusterStep_ = random_() % 2 == 0 ? 1 : -1;
    }
    --clusterLeft_;
    if (!repeat)
      cursorId_ += clusterStep_;
    return cursorId_;
  }
  return 0;
}

// The model must not be empty, as its size is the divisor. Entries are equally likely, so an id
// with many duplicates is picked more often.
TBtIdxModel::TModel::iterator TBtIdxModel::PickEntry() {
  auto entry = model_.begin();
  std::advance(entry, random_() % model_.size());
  return entry;
}

// Inserts and SetData take their values from the same counter, so id and value together identify
// one entry even among equal keys.
TBtIdxModel::TModel::iterator TBtIdxModel::EntryOf(uint32_t id, int32_t value) {
  auto range = model_.equal_range(id);
  for (auto entry = range.first; entry != range.second; ++entry)
    if (entry->second == value)
      return entry;
  return model_.end();
}

// False has two meanings: the cursor is not on an entry, or a check failed and was reported.
// Callers tell them apart by failed_.
bool TBtIdxModel::ReadCurrent(uint32_t &id, int32_t &value) {
  if (!tree_.OnEntry())
    return false;
  std::string key(tree_.KeyLength, '\0');
  if (tree_.ReadKey(&key[0], 0, 0) != tree_.KeyLength)
    return Fail("ReadKey on the cursor did not give the whole key");
  if (!ModelKeyId(key.data(), tree_.KeyLength, id))
    return Fail("the key under the cursor is not one of the model's keys, or has damaged bytes");
  value = tree_.Cursor.Current->GetValue(tree_.Cursor.CurIndex);
  return true;
}

// The model's end stands for a cursor past the last entry, with no current node and Eof set.
bool TBtIdxModel::ExpectCursorAt(TModel::iterator expected, const char *operation) {
  if (expected == model_.end()) {
    if (tree_.Cursor.Current != nullptr || tree_.Cursor.Eof != 1)
      return Fail(std::string(operation) + ": the cursor should be past the end");
    return true;
  }
  uint32_t id = 0;
  int32_t value = 0;
  // A failure that ReadCurrent has already reported is not reported a second time.
  if (!ReadCurrent(id, value))
    return failed_ ? false : Fail(std::string(operation) + ": the cursor is not on an entry");
  if (tree_.Cursor.Eof != 0 || tree_.Cursor.Bof != 0)
    return Fail(std::string(operation) + ": Bof or Eof set with the cursor on an entry");
  if (id != expected->first || value != expected->second)
    return Fail(std::string(operation) + ": the cursor is on (" + std::to_string(id) + ", " +
                std::to_string(value) + "), expected (" + std::to_string(expected->first) + ", " +
                std::to_string(expected->second) + ")");
  return true;
}

// Whether the key is a duplicate is decided before the insert. In a unique tree a duplicate must
// raise the duplicate-key text and leave the cursor alone; any other insert must succeed and leave
// the cursor on the new entry.
bool TBtIdxModel::InsertOne(uint32_t id) {
  const bool duplicate = tree_.Unique && model_.count(id) != 0;
  const TCursorState before = CursorOf(tree_);
  // A value is used up even when the insert is refused, so values stay distinct.
  const int32_t value = nextValue_++;
  try {
    tree_.Insert(Key(id), value);
  } catch (const EBtIdxError &error) {
    if (!duplicate)
      return Fail("Insert of a new key raised " + error.Message());
    if (error.Message() != kBtIdxDuplicateKeyText)
      return Fail("a duplicate key raised " + error.Message());
    if (!(CursorOf(tree_) == before))
      return Fail("a refused duplicate moved the cursor");
    return AfterOperation("refused duplicate");
  }
  if (duplicate)
    return Fail("a unique index took key " + std::to_string(id) + " twice");
  // A multimap puts an equal key after the equal keys present, as the index must.
  const auto entry = model_.insert({id, value});
  return ExpectCursorAt(entry, "Insert") && AfterOperation("Insert");
}

// Among equal keys Find may stop on any of them, so the data it returns decides which model entry
// the cursor is compared with. On success the tree's cursor and the returned entry match, which
// SetData and DeleteAt build on.
bool TBtIdxModel::FindHit(TModel::iterator &entry) {
  const uint32_t id = PickEntry()->first;
  int32_t data = 0;
  if (!tree_.Find(Key(id).data(), data))
    return Fail("Find missed key " + std::to_string(id));
  entry = EntryOf(id, data);
  if (entry == model_.end())
    return Fail("Find of key " + std::to_string(id) + " gave data " + std::to_string(data) +
                " that no entry of that key holds");
  return ExpectCursorAt(entry, "Find") && AfterOperation("Find");
}

bool TBtIdxModel::FindMiss() {
  uint32_t id = 0;
  const uint32_t low = model_.empty() ? 0 : model_.begin()->first;
  // From the lowest key to one past the highest: up to 2^32 + 1 numbers,
  // which 32 bits cannot count (the number past 0xFFFFFFFF wraps to 0).
  const uint64_t span = model_.empty() ? keySpace_ : uint64_t(model_.rbegin()->first) - low + 2;
  int tries = 0;
  do {
    // The two halves are drawn in separate statements because the order of two calls within one
    // expression is not fixed, and a seed must give the same number everywhere.
    const uint64_t high = random_();
    const uint64_t draw = high << 32 | random_();
    id = static_cast<uint32_t>(low + draw % span);
  } while (model_.count(id) != 0 && ++tries < 20);
  // After 20 draws that all hit present keys, as can happen when the ids are dense, the step
  // passes without a search.
  if (model_.count(id) != 0)
    return true;
  const TCursorState before = CursorOf(tree_);
  // A marker that shows whether a failed Find wrote to its output.
  int32_t data = 0x5A5A5A5A;
  if (tree_.Find(Key(id).data(), data))
    return Fail("Find hit the absent key " + std::to_string(id));
  if (data != 0x5A5A5A5A)
    return Fail("a Find that missed wrote Data");
  if (!(CursorOf(tree_) == before))
    return Fail("a Find that missed moved the cursor or changed Bof/Eof");
  return AfterOperation("Find (absent)");
}

bool TBtIdxModel::SetData() {
  TModel::iterator entry;
  if (!FindHit(entry))
    return false;
  const int32_t value = nextValue_++;
  tree_.SetData(value);
  // Changed in place, so the entry keeps its position among equal keys, as it must in the tree.
  entry->second = value;
  return ExpectCursorAt(entry, "SetData") && AfterOperation("SetData");
}

// The cursor must already be on the given entry. DeleteCurrent has to leave it on the following
// one, so a run removes neighbours without searching again, and stops early when the last entry
// goes.
bool TBtIdxModel::DeleteAt(TModel::iterator entry, int runLength) {
  for (int i = 0; i < runLength && entry != model_.end(); ++i) {
    const auto next = model_.erase(entry);
    tree_.DeleteCurrent();
    if (!ExpectCursorAt(next, "DeleteCurrent") || !AfterOperation("DeleteCurrent"))
      return false;
    entry = next;
  }
  return true;
}

bool TBtIdxModel::Walk() {
  uint32_t id = 0;
  int32_t value = 0;
  // The end iterator remains the starting point when the cursor is past the last entry.
  TModel::iterator entry = model_.end();
  if (ReadCurrent(id, value)) {
    entry = EntryOf(id, value);
    if (entry == model_.end())
      return Fail("the cursor is on an entry the model does not hold");
  } else if (failed_) {
    return false;
  } else if (tree_.Cursor.Current != nullptr) {
    return true; // an empty index after First or Last: the scan covers it
  }
  const int steps = 1 + static_cast<int>(random_() % 25);
  for (int i = 0; i < steps; ++i) {
    // With values 7 and 9 in the model and the cursor past the end, the first Next must return 9
    // and the second 0, which ends the walk.
    const int32_t result = tree_.Next();
    // From past the end Next does what Last does.
    entry = entry == model_.end() ? (model_.empty() ? model_.end() : std::prev(model_.end()))
                                  : std::next(entry);
    if (entry == model_.end()) {
      if (model_.empty())
        return true;
      if (result != 0)
        return Fail("Next past the end returned " + std::to_string(result));
      return ExpectCursorAt(entry, "Next") && AfterOperation("Next");
    }
    if (result != entry->second)
      return Fail("Next returned " + std::to_string(result) + ", expected " +
                  std::to_string(entry->second));
    if (!ExpectCursorAt(entry, "Next"))
      return false;
  }
  return AfterOperation("Next");
}

bool TBtIdxModel::FirstOrLast() {
  const bool first = random_() % 2 == 0;
  const int32_t result = first ? tree_.First() : tree_.Last();
  const char *name = first ? "First" : "Last";
  if (model_.empty()) {
    const TBtIdxCursor &cursor = tree_.Cursor;
    // On an empty index both ends are flagged and the cursor stays on the root, at index 1 after
    // First and 0 after Last.
    if (result != 0 || cursor.Bof != 1 || cursor.Eof != 1 || cursor.Current != tree_.Root ||
        cursor.CurIndex != (first ? 1 : 0))
      return Fail(std::string(name) + " on an empty index");
    return AfterOperation(name);
  }
  const auto entry = first ? model_.begin() : std::prev(model_.end());
  if (result != entry->second)
    return Fail(std::string(name) + " returned " + std::to_string(result));
  return ExpectCursorAt(entry, name) && AfterOperation(name);
}

// Compares the whole tree with the model in order, equal keys included, and leaves the cursor past
// the end. A missing entry shows up inside the loop, a surplus one in the check after it.
bool TBtIdxModel::CheckScan() {
  int32_t result = tree_.First();
  for (auto entry = model_.begin(); entry != model_.end(); ++entry) {
    if (tree_.Cursor.Eof)
      return Fail("the scan ended early, before (" + std::to_string(entry->first) + ", " +
                  std::to_string(entry->second) + ")");
    if (result != entry->second || !ExpectCursorAt(entry, "scan"))
      return failed_ ? false : Fail("the scan returned " + std::to_string(result));
    result = tree_.Next();
  }
  if (!model_.empty() && (tree_.Cursor.Eof != 1 || tree_.Cursor.Current != nullptr || result != 0))
    return Fail("the scan went on past the model's last entry");
  if (model_.empty() && (tree_.Cursor.Eof != 1 || tree_.Cursor.Bof != 1))
    return Fail("First on an empty index left Bof or Eof clear");
  // The depth is sampled here alone, so a deeper tree between two scans is not recorded.
  maxDepth_ = std::max(maxDepth_, TreeDepth(tree_));
  return AfterOperation("scan");
}

bool TBtIdxModel::Step(int insertWeight) {
  if (failed_)
    return false;
  ++step_;
  try {
    if (step_ % 97 == 0)
      return CheckScan();
    // With no entries the delete and hit weights are zero, which keeps PickEntry from running on
    // an empty model.
    const int deleteWeight = model_.empty() ? 0 : 30;
    const int hitWeight = model_.empty() ? 0 : 25;
    // With an insertWeight of 50 the range is 0 to 116: below 50 inserts, 50 to 79 deletes, 80 to
    // 104 works on a present key. The last 12 numbers are reduced to 0 to 11 for the switch at the
    // end.
    int pick = static_cast<int>(random_() % (insertWeight + deleteWeight + hitWeight + 12));
    if ((pick -= insertWeight) < 0)
      return InsertOne(NextNewId());
    if ((pick -= deleteWeight) < 0) {
      TModel::iterator entry;
      // One delete in five is a run of 2 to 9 entries.
      const int run = random_() % 5 == 0 ? 2 + static_cast<int>(random_() % 8) : 1;
      return FindHit(entry) && DeleteAt(entry, run);
    }
    if ((pick -= hitWeight) < 0) {
      switch (random_() % 4) {
      case 0:
        // Inserts a key that is present: a refusal in a unique tree, one more equal key in the
        // others.
        return InsertOne(PickEntry()->first);
      case 1:
        return SetData();
      default: {
        TModel::iterator entry;
        return FindHit(entry);
      }
      }
    }
    switch (pick) {
    case 0:
    case 1:
      return FirstOrLast();
    case 2:
    case 3:
    case 4:
    case 5:
      return FindMiss();
    default:
      return Walk();
    }
  } catch (const kestrin::Exception &error) {
    return Fail(std::string(error.ClassName()) + " raised: " + error.Message());
  }
}

// Empties the tree through the same checked deletes that Step uses, with the step count and the
// periodic scans carrying on.
bool TBtIdxModel::Drain() {
  try {
    while (!model_.empty() && !failed_) {
      ++step_;
      TModel::iterator entry;
      const int run = random_() % 4 == 0 ? 2 + static_cast<int>(random_() % 6) : 1;
      if (!FindHit(entry) || !DeleteAt(entry, run))
        return false;
      if (step_ % 97 == 0 && !CheckScan())
        return false;
    }
    if (failed_)
      return false;
    if (tree_.KeyCount != 0 || tree_.Root->NodeNo != rootNo_ || tree_.Root->IsBranch() ||
        tree_.Root->EntryCount() != 0)
      return Fail("after deleting everything the root is not an empty leaf numbered " +
                  std::to_string(rootNo_));
    // Expects the pages added since construction to be given back. This presumes that the root was
    // the last page when the model was made, as in a newly created index.
    if (tree_.PageCount != rootNo_ + 1)
      return Fail("after deleting everything PageCount is " + std::to_string(tree_.PageCount));
    if (tree_.First() != 0 || tree_.Cursor.Bof != 1 || tree_.Cursor.Eof != 1)
      return Fail("First on the emptied index");
    tree_.DeleteCurrent(); // on an empty index: nothing happens
    return AfterOperation("drained");
  } catch (const kestrin::Exception &error) {
    return Fail(std::string(error.ClassName()) + " raised: " + error.Message());
  }
}

} // namespace kestrin_test
