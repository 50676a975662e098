# The cross build of Kestrin.dll itself: MinGW-w64's -win32 thread model, whose
# static run-time keeps no record of the threads that enter the library (the
# posix one leaks an event, a thread handle and a TLS slot per load).
set(KESTRIN_THREAD_MODEL win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
