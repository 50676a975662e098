// Reading the host's memory without faulting: the guard is armed at library
// load and removed at unload.
#pragma once

namespace kestrin {

void StartSafeRead();
void StopSafeRead();

} // namespace kestrin
