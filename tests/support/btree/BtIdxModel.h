// TBtIdxModel: drives an index with random operations while a std::multimap
// mirrors it, and compares the two after every operation: the key count, the
// cursor after each move, Find, scans and walks, and the tree's shape with
// CheckTreeShape. Any index serves: the in-memory store and the
// string index file run the same operations. Each failure is reported as a
// test failure naming the seed and the step, so that it can be replayed.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "btree/BtIdxEngine.h"

namespace kestrin_test {

// The order in which new keys arrive: runs of neighbours (Clustered) may also
// start at either end of the 32-bit range (EndClusters), 0 and 0xFFFFFFFF.
enum class TKeyOrder { Ascending, Descending, Random, Clustered, EndClusters };
const char *KeyOrderName(TKeyOrder order);

// The test key of number Id, KeyLength (at least 8) bytes: Id's eight
// hexadecimal digits, then digits derived from Id up to the length. Keys sort
// as their numbers do, and a damaged byte anywhere shows.
std::string ModelKey(uint32_t id, int32_t keyLength);
// The number of a test key; false when Key is not ModelKey of any number.
bool ModelKeyId(const void *key, int32_t keyLength, uint32_t &id);

class TBtIdxModel {
public:
  // Tree: an empty index just created. KeySpace bounds the key numbers drawn:
  // small against the run's length, it makes a non-unique index hold long
  // runs of equal keys.
  TBtIdxModel(kestrin::TBtIdxEngine &tree, uint32_t seed, TKeyOrder order, uint32_t keySpace);

  std::string Key(uint32_t id) const { return ModelKey(id, tree_.KeyLength); }

  // One random operation, with Insert weighing InsertWeight against the other
  // kinds (deletions weigh 30); false once a failure has been reported.
  bool Step(int insertWeight);
  // Deletes every entry in random order, with short runs of deletions at the
  // cursor, checking after each; then the tree must be one empty root leaf
  // with its first node number and PageCount just behind it.
  bool Drain();
  // A full scan compared with the model.
  bool CheckScan();

  int StepCount() const { return step_; }
  size_t Size() const { return model_.size(); }
  bool Failed() const { return failed_; }
  // The most levels the tree has had (1 for a lone root leaf).
  int MaxDepth() const { return maxDepth_; }
  std::mt19937 &Random() { return random_; }

private:
  using TModel = std::multimap<uint32_t, int32_t>;

  bool Fail(const std::string &what);
  bool AfterOperation(const char *operation);
  uint32_t NextNewId();
  TModel::iterator PickEntry();
  TModel::iterator EntryOf(uint32_t id, int32_t value);
  // The entry under the tree's cursor; false when it is not on one.
  bool ReadCurrent(uint32_t &id, int32_t &value);
  bool ExpectCursorAt(TModel::iterator expected, const char *operation);

  bool InsertOne(uint32_t id);
  bool FindHit(TModel::iterator &entry);
  bool FindMiss();
  bool SetData();
  bool DeleteAt(TModel::iterator entry, int runLength);
  bool Walk();
  bool FirstOrLast();

  kestrin::TBtIdxEngine &tree_;
  uint32_t seed_;
  TKeyOrder order_;
  uint32_t keySpace_;
  std::mt19937 random_;
  TModel model_;
  int32_t rootNo_;
  int32_t nextValue_ = 1;
  uint32_t cursorId_ = 0; // the ascending or descending counter, or a cluster's position
  int clusterLeft_ = 0;
  int clusterStep_ = 1;
  int step_ = 0;
  int maxDepth_ = 1;
  bool failed_ = false;
};

} // namespace kestrin_test
