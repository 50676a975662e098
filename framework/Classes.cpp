// TStringList: the in-memory list of text lines.
#include "framework/Classes.h"

#include "framework/Exceptions.h"

namespace kestrin {

void TStringList::Insert(int index, const std::string &line) {
  Assert(index >= 0 && index <= Count(), "Classes", __LINE__, "List index out of bounds");
  lines_.insert(lines_.begin() + index, line);
}

std::string TStringList::Text() const {
  std::string text;
  for (const std::string &line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

} // namespace kestrin
