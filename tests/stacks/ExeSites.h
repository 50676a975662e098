// ExeSites: captures made in the test program's own code, built -O2 -g as a
// program's code is (ExeSites.cpp), for the frames of the main module.
#pragma once

namespace exe_sites {

extern const int kCaptureLine; // the line of the capture in CaptureHere
extern const int kCallerLine;  // the line of CallCapture's call of CaptureHere

// CallCapture -> CaptureHere -> KestrinCaptureStack(Skip, Frames, Max).
unsigned CallCapture(void **frames, unsigned max, unsigned skip);

} // namespace exe_sites
