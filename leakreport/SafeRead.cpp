// Placeholder for the fault-proof reader.
#include "leakreport/SafeRead.h"

namespace kestrin {

void StartSafeRead() {}
void StopSafeRead() {}

} // namespace kestrin
