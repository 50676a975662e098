// Grouping and printing the leaks of a report (LeakGroups.h).
#include "tools/console/LeakGroups.h"

#include <algorithm>
#include <cstdio>

namespace kestrin_console {

namespace {

const char kObject[] = "Ｃ";

// The nine bytes as a reader sees them: "size 28" for a number, else quoted.
std::string NineBytes(const std::string &nine) {
  // Only the outer blanks are dropped: "     28  " gives size 28, while "1 2" padded to nine bytes
  // is quoted with its blanks kept, as are nine blanks.
  const std::size_t first = nine.find_first_not_of(' ');
  if (first == std::string::npos)
    return "\"" + nine + "\"";
  const std::size_t last = nine.find_last_not_of(' ');
  const std::string trimmed = nine.substr(first, last + 1 - first);
  if (std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "size " + trimmed;
  return "\"" + nine + "\"";
}

// The sizes of a group of blocks of one site: "size 12", "sizes 4 to 200".
std::string SizeRange(const LeakGroup &group) {
  if (group.sized == 0)
    return "sizes unknown";
  if (group.smallest == group.largest)
    return "size " + std::to_string(group.smallest);
  return "sizes " + std::to_string(group.smallest) + " to " + std::to_string(group.largest);
}

} // namespace

void LeakGrouper::Add(const std::string &kind, const std::string &name, const std::string &place,
                      bool sized, std::uint64_t size, const std::string &site) {
  std::string key = kind;
  key.append(1, '\0').append(name).append(1, '\0').append(place).append(1, '\0').append(site);
  auto found = groups_.find(key);
  if (found == groups_.end()) {
    found = groups_.emplace(std::move(key), LeakGroup()).first;
    found->second.kind = kind;
    found->second.name = name;
    found->second.place = place;
    found->second.site = site;
  }
  LeakGroup &group = found->second;
  ++group.count;
  if (sized) {
    group.smallest = group.sized == 0 || size < group.smallest ? size : group.smallest;
    group.largest = group.sized == 0 || size > group.largest ? size : group.largest;
    ++group.sized;
    group.bytes += size;
  }
}

std::vector<LeakGroup> LeakGrouper::Largest() const {
  std::vector<LeakGroup> largest;
  largest.reserve(groups_.size());
  for (const auto &entry : groups_)
    largest.push_back(entry.second);
  // The map's order (kind, name, place) breaks the remaining ties.
  std::stable_sort(largest.begin(), largest.end(), [](const LeakGroup &a, const LeakGroup &b) {
    // Two groups of 400 bytes each are ordered by count, so 10 blocks come before 4.
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.count > b.count;
  });
  return largest;
}

// On failure top keeps the value the caller gave it, such as a default.
bool ParseTopGroups(const char *text, std::size_t &top) {
  std::size_t value = 0;
  if (text == nullptr || *text == '\0')
    return false;
  for (const char *at = text; *at != '\0'; ++at) {
    // An eighth character is refused, so value stays at or below 9,999,999 and cannot overflow.
    // Leading zeros count as well: "0000020" gives 20, "00000020" fails.
    if (*at < '0' || *at > '9' || at - text >= 7)
      return false;
    value = value * 10 + static_cast<std::size_t>(*at - '0');
  }
  if (value > 1000000)
    return false;
  top = value;
  return true;
}

void PrintGroups(BlockWriter &out, const std::vector<LeakGroup> &groups, std::size_t top) {
  if (groups.empty())
    return;
  const std::size_t shown = top == 0 || top > groups.size() ? groups.size() : top;
  char text[128];
  if (shown == groups.size())
    std::snprintf(text, sizeof text, "  %zu group%s, the largest total first:", groups.size(),
                  groups.size() == 1 ? "" : "s");
  else
    std::snprintf(text, sizeof text, "  the largest %zu of %zu groups (--top N shows more):", shown,
                  groups.size());
  out.Line(text);
  for (std::size_t i = 0; i < shown; ++i) {
    const LeakGroup &group = groups[i];
    std::snprintf(text, sizeof text, "  %9zu block%s", group.count, group.count == 1 ? " " : "s");
    std::string line = text;
    if (group.sized != 0)
      std::snprintf(text, sizeof text, " %12llu bytes  ",
                    static_cast<unsigned long long>(group.bytes));
    else
      std::snprintf(text, sizeof text, " %12s bytes  ", "?");
    line += text;
    if (!group.kind.empty())
      line += group.kind + " ";
    line += group.kind == kObject ? group.name
            : !group.name.empty() ? NineBytes(group.name)
                                  : SizeRange(group);
    if (!group.place.empty())
      line += ", " + group.place;
    out.Line(line);
    if (!group.site.empty())
      out.Line("             " + group.site);
  }
}

} // namespace kestrin_console
