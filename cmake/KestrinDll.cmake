# Kestrin.dll. The shipped library is compiled with the -win32 thread model of
# the same MinGW, whose static run-time leaves nothing per load that the
# library cannot take back at unload (leakreport/DllRuntime.cpp); the tests
# need the posix model (GoogleTest's std::mutex), so the library's sources
# are compiled once per model: the static libraries of this build (posix) for
# the tests, and a build of the library alone (win32) in <build>/dll-win32,
# run by this one, that writes Kestrin.dll into this build's folder. The
# target Kestrin stands for that file here.
#
# The export list is the .def file alone (no dllexport), so the names stay
# undecorated and nothing else is exported. The run-time's thread-local data
# comes from DllRuntime.cpp, and a wrapped registration of the module's frame
# tables lets it see the semaphore the unwinder makes for them.
if(KESTRIN_LIBRARY_ONLY)
  add_library(Kestrin SHARED leakreport/DllMain.cpp leakreport/DllRuntime.cpp
              leakreport/Kestrin.def leakreport/Kestrin.rc)
  kestrin_target_options(Kestrin)
  set_target_properties(Kestrin PROPERTIES PREFIX "" OUTPUT_NAME Kestrin
                        RUNTIME_OUTPUT_DIRECTORY ${KESTRIN_DLL_DIR})
  target_link_libraries(Kestrin PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,kestrin_leakreport>)
  target_link_options(Kestrin PRIVATE -Wl,--enable-stdcall-fixup -Wl,--kill-at
                      -Wl,--wrap=__register_frame_info)
else()
  include(ExternalProject)
  ExternalProject_Add(kestrin_dll_win32
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/dll-win32
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686-win32.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DKESTRIN_LIBRARY_ONLY=ON
               -DKESTRIN_DLL_DIR=${CMAKE_BINARY_DIR} -DBUILD_TESTING=OFF
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/Kestrin.dll)
  add_library(Kestrin SHARED IMPORTED GLOBAL)
  set_target_properties(Kestrin PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/Kestrin.dll)
  add_dependencies(Kestrin kestrin_dll_win32)
endif()
