// host_call_bench: what the guard around a call into host code costs. Times,
// in one run, a host list method called directly and through CallHost, and
// the per-line message dispatch on an empty queue with and without its
// guard; prints nanoseconds per call and the guarded/unguarded ratios.
//   host_call_bench [CALLS]   (default 10000000; the dispatch gets CALLS/100)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "framework/Forms.h"
#include "framework/HostCall.h"

using namespace kestrin;

namespace {

// The host's method: a call the optimiser cannot see through.
volatile LONG gCount = 0;
HRESULT __stdcall HostAdd(const char *, int) {
  InterlockedIncrement(&gCount);
  return S_OK;
}
HRESULT(__stdcall *volatile gAdd)(const char *, int) = &HostAdd;

double Seconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Nanoseconds per call of Body, run Calls times.
template <class Body> double PerCall(long calls, Body &&body) {
  const double start = Seconds();
  for (long i = 0; i < calls; ++i)
    body();
  return (Seconds() - start) * 1e9 / static_cast<double>(calls);
}

} // namespace

int main(int argc, char **argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 10000000L;
  const long dispatches = calls / 100 > 0 ? calls / 100 : 1;
  HRESULT result = S_OK;
  // Each pair twice, alternating, so that a drift of the machine shows.
  double direct = 0, guarded = 0, bare = 0, dispatch = 0;
  for (int round = 0; round < 2; ++round) {
    direct += PerCall(calls, [&] { result |= gAdd("x", 1); });
    guarded += PerCall(calls, [&] { result |= CallHost([&] { return gAdd("x", 1); }); });
    bare += PerCall(dispatches, [] { DispatchPendingMessages(); });
    dispatch += PerCall(dispatches, [] { Application().ProcessMessages(); });
  }
  std::printf("list method: direct %.1f ns, through CallHost %.1f ns, ratio %.2f, cost %.1f ns\n",
              direct / 2, guarded / 2, guarded / direct, (guarded - direct) / 2);
  std::printf("dispatch on an empty queue: unguarded %.1f ns, guarded %.1f ns, ratio %.3f\n",
              bare / 2, dispatch / 2, dispatch / bare);
  return result == S_OK ? 0 : 1;
}
