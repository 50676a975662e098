// DescribeBlock: placeholder until the describer is built.
#include "leakreport/KestrinFrm.h"

namespace kestrin {

std::string DescribeBlock(const void *) { return "Ｘ"; }

} // namespace kestrin
