// ExeSites: the captures of ExeSites.h.
#include "ExeSites.h"

#include "kestrin_stackwalk.h"

namespace exe_sites {
namespace {
volatile int work;
} // namespace

const int kCaptureLine = __LINE__ + 3;
__attribute__((noinline)) unsigned CaptureHere(void **frames, unsigned max, unsigned skip) {
  ++work;
  unsigned count = KestrinCaptureStack(skip, frames, max);
  ++work;
  return count;
}

const int kCallerLine = __LINE__ + 3;
unsigned CallCapture(void **frames, unsigned max, unsigned skip) {
  ++work;
  unsigned count = CaptureHere(frames, max, skip);
  ++work;
  return count;
}

} // namespace exe_sites
