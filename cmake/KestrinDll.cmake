# Kestrin.dll. The shipped library is compiled with the -win32 thread model of
# the same MinGW, whose static run-time leaves nothing per load that the
# library cannot take back at unload (leakreport/DllRuntime.cpp); the tests
# need the posix model (GoogleTest's std::mutex), so the library's sources
# are compiled once per model: the static libraries of this build (posix) for
# the tests, and a build of the library alone (win32) in <build>/dll-win32,
# run by this one, that writes Kestrin.dll into this build's folder. The
# target Kestrin stands for that file here.
#
# The export list is include/kestrin.def alone (no dllexport), the one file
# that names the exports for the library and for the hosts' import libraries:
# it lists the decorated names a C compiler calls (AnalyzeMemory@12) with
# their ordinals, and --kill-at links the DLL's exports undecorated. Nothing
# else is exported. The library is a module: it gets no import library of
# its own, so the only ones a host finds are those that cmake/HostKit.cmake
# writes into the build folder. The run-time's thread-local data
# comes from DllRuntime.cpp, and a wrapped registration of the module's frame
# tables lets it see the semaphore the unwinder makes for them.
if(KESTRIN_LIBRARY_ONLY)
  add_library(Kestrin MODULE leakreport/DllMain.cpp leakreport/DllRuntime.cpp
              include/kestrin.def leakreport/Kestrin.rc)
  kestrin_target_options(Kestrin)
  set_target_properties(Kestrin PROPERTIES PREFIX "" OUTPUT_NAME Kestrin
                        LIBRARY_OUTPUT_DIRECTORY ${KESTRIN_DLL_DIR})
  target_link_libraries(Kestrin PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,kestrin_leakreport>)
  target_link_options(Kestrin PRIVATE -Wl,--enable-stdcall-fixup -Wl,--kill-at
                      -Wl,--wrap=__register_frame_info)
else()
  include(ExternalProject)
  # The sub-build runs when a source of the library, or its build files,
  # changed since its last run, and not otherwise.
  file(GLOB_RECURSE kestrin_dll_inputs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/framework/* ${CMAKE_SOURCE_DIR}/foundation/*
       ${CMAKE_SOURCE_DIR}/win32file/* ${CMAKE_SOURCE_DIR}/btree/*
       ${CMAKE_SOURCE_DIR}/indexfile/* ${CMAKE_SOURCE_DIR}/leakreport/*
       ${CMAKE_SOURCE_DIR}/cmake/* ${CMAKE_SOURCE_DIR}/include/kestrin.h
       ${CMAKE_SOURCE_DIR}/hostkit/kestrin_guard.* ${CMAKE_SOURCE_DIR}/hostkit/kestrin_read.*
       ${CMAKE_SOURCE_DIR}/hostkit/kestrin_hexkey.*
       ${CMAKE_SOURCE_DIR}/include/kestrin.def)
  list(APPEND kestrin_dll_inputs ${CMAKE_SOURCE_DIR}/CMakeLists.txt)
  ExternalProject_Add(kestrin_dll_win32
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/dll-win32
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686-win32.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DKESTRIN_LIBRARY_ONLY=ON
               -DKESTRIN_DLL_DIR=${CMAKE_BINARY_DIR} -DBUILD_TESTING=OFF
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/Kestrin.dll)
  ExternalProject_Add_StepDependencies(kestrin_dll_win32 build ${kestrin_dll_inputs})
  add_library(Kestrin SHARED IMPORTED GLOBAL)
  set_target_properties(Kestrin PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/Kestrin.dll)
  add_dependencies(Kestrin kestrin_dll_win32)
endif()
