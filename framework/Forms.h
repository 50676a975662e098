// The application object of the library: dispatching the calling thread's
// pending messages so that the host's windows keep responding during a long
// call, and the handling of errors raised inside window procedures.
#pragma once

#include <windows.h>

namespace kestrin {

class TApplication {
public:
  // Dispatches every message waiting in the calling thread's queue, then
  // returns. A WM_QUIT taken from the queue is posted again (PostQuitMessage
  // with its exit code) and ends the dispatch, so the host's loop still sees it.
  void ProcessMessages();
  // Text direction of the library's windows: always left to right.
  bool UseRightToLeftReading() const { return false; }
};

// The library's one application object.
TApplication &Application();

} // namespace kestrin
