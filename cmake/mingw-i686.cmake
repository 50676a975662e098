# Cross build for 32-bit Windows with MinGW-w64. The thread model is posix
# (std::mutex exists for GoogleTest) unless KESTRIN_THREAD_MODEL says win32,
# as mingw-i686-win32.cmake does for Kestrin.dll itself. Test executables run
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

if(NOT DEFINED KESTRIN_THREAD_MODEL)
  set(KESTRIN_THREAD_MODEL posix)
endif()
set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-${KESTRIN_THREAD_MODEL})
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-${KESTRIN_THREAD_MODEL})
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

get_filename_component(_kestrin_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kestrin_root}/scripts/wine-run.sh")
