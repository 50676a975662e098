// Format: the %s / %d substitution behind every message of the library.
#include "framework/Format.h"

#include "framework/Exceptions.h"

namespace kestrin {

std::string Format(const char *pattern, std::initializer_list<FormatArg> args) {
  std::string result;
  auto next = args.begin();
  for (const char *p = pattern; *p != '\0'; ++p) {
    if (*p != '%') {
      result += *p;
      continue;
    }
    const char directive = *++p;
    if (directive == '%') {
      result += '%';
      continue;
    }
    // A "%" ending the pattern gives NUL here and raises, so p never steps past the terminator.
    if ((directive != 's' && directive != 'd') || next == args.end() ||
        next->IsNumber() != (directive == 'd'))
      AssertionFailed("Format: bad directive or argument", "Format", 0);
    // Inserted text is not scanned again, so a "%" in a file name stays literal; arguments left
    // over are ignored.
    result += next->Text();
    ++next;
  }
  return result;
}

} // namespace kestrin
