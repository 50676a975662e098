// LeakGroups: the leaks of a report in groups a reader can act on: the
// objects of one class, or the blocks of one kind and one size (the nine
// bytes of the log), optionally in one place (the heap they lie in) and
// from one allocation site (where the blocks were allocated: then the
// blocks of one kind are one group whatever their sizes), with their count
// and total bytes, the largest total first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/console/ConsoleOutput.h"

namespace kestrin_console {

struct LeakGroup {
  std::string kind;  // the GBK mark, empty when the report is printed without descriptions
  std::string name;  // the class name (kind Ｃ) or the nine bytes
  std::string place; // where the blocks lie, empty when unknown
  std::string site;  // where they were allocated ("allocated at ..."), empty when unknown
  std::size_t count = 0;
  std::size_t sized = 0;   // of them, blocks whose nine bytes hold a number
  std::uint64_t bytes = 0; // the sum of those numbers
  std::uint64_t smallest = 0, largest = 0; // of those numbers
};

// Where the block of a leak line lies (given the line), or empty.
using LeakPlace = std::function<std::string(const std::string &line)>;
// Where the block of a leak line was allocated, as a group shows it
// ("allocated at F (file.cpp:12) ← G ..."), or empty when nothing is known.
using LeakSite = std::function<std::string(const std::string &line)>;

class LeakGrouper {
public:
  // One leak: its kind, name, place and site as in LeakGroup (an empty
  // name for blocks grouped by site alone); Size counts when Sized.
  void Add(const std::string &kind, const std::string &name, const std::string &place, bool sized,
           std::uint64_t size, const std::string &site = std::string());
  // The groups, the largest total bytes first (then the most blocks, then
  // by kind, name and place).
  std::vector<LeakGroup> Largest() const;

private:
  std::map<std::string, LeakGroup> groups_;
};

// The default number of groups a summary shows.
constexpr std::size_t kDefaultTopGroups = 20;

// The N of a --top N option: a decimal number from 0 (all) to 1,000,000;
// false for anything else.
bool ParseTopGroups(const char *text, std::size_t &top);

// Prints the first Top groups (0: all) under a line that says how many
// there are, one line each: count, bytes, then what the blocks are; a
// group's site follows on a line of its own.
void PrintGroups(BlockWriter &out, const std::vector<LeakGroup> &groups, std::size_t top);

} // namespace kestrin_console
