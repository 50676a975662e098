// AnalyzeMemoryAndShow: placeholder until the result window is built.
#include "leakreport/KestrinFrm.h"

#include "framework/Exceptions.h"

namespace kestrin {

bool AnalyzeMemoryAndShow(const std::string &, const std::string &, HWND) {
  AssertionFailed("AnalyzeMemoryAndShow is not available yet", "KestrinFrm", __LINE__);
}

} // namespace kestrin
