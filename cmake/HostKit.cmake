# The host kit: the import libraries that link a host to Kestrin.dll by the
# header's __stdcall declarations, and the kit's C sources from hostkit/ as
# static libraries for the tools and tests.
#
# The library is linked as a module and leaves no import library of its own
# (cmake/KestrinDll.cmake); the build folder gets the two that link a host
# compiled from kestrin.h (which calls AnalyzeMemory@12) to the undecorated
# exports:
#   libKestrin.dll.a  GNU format, for `-L<build> -lKestrin` (dlltool --kill-at)
#   Kestrin.lib       MSVC format (short import members that drop the
#                     decoration at load time), for MSVC's linker
set(kestrin_host_def ${CMAKE_SOURCE_DIR}/include/kestrin.def)
find_program(KESTRIN_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
find_program(KESTRIN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(KESTRIN_IMPORT_GNU ${CMAKE_BINARY_DIR}/libKestrin.dll.a)
set(KESTRIN_IMPORT_MSVC ${CMAKE_BINARY_DIR}/Kestrin.lib)
add_custom_command(OUTPUT ${KESTRIN_IMPORT_GNU} ${KESTRIN_IMPORT_MSVC}
  COMMAND ${KESTRIN_DLLTOOL} --kill-at -d ${kestrin_host_def} -D Kestrin.dll -l ${KESTRIN_IMPORT_GNU}
  COMMAND ${KESTRIN_LLVM_DLLTOOL} -m i386 -k -d ${kestrin_host_def} -l ${KESTRIN_IMPORT_MSVC}
  DEPENDS ${kestrin_host_def}
  COMMENT "Import libraries of Kestrin.dll for hosts")
add_custom_target(kestrin_import_libraries ALL DEPENDS ${KESTRIN_IMPORT_GNU} ${KESTRIN_IMPORT_MSVC})

# kestrin_import: link a host by the import library exactly as a user would
# (-L<build folder> -lKestrin).
add_library(kestrin_import INTERFACE)
target_link_directories(kestrin_import INTERFACE ${CMAKE_BINARY_DIR})
target_link_libraries(kestrin_import INTERFACE -lKestrin)
target_include_directories(kestrin_import INTERFACE ${CMAKE_SOURCE_DIR}/include
                           ${CMAKE_SOURCE_DIR}/hostkit)
add_dependencies(kestrin_import kestrin_import_libraries Kestrin)

# A host of the tests, tools or benchmarks: GBK literals, as the library's.
function(kestrin_kit_options target)
  target_compile_options(${target} PRIVATE ${KESTRIN_CHARSET} ${KESTRIN_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/hostkit)
endfunction()

# The kit's own sources, compiled as a user compiles them: no character set
# of execution (clang has none but UTF-8), so what the kit writes in GBK it
# spells in escapes.
function(kestrin_kit_source_options target)
  target_compile_options(${target} PRIVATE ${KESTRIN_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/hostkit)
endfunction()

# The heap-log writers need nothing from the DLL (an agent DLL links them).
add_library(kestrin_heaplog STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_heaplog.c)
kestrin_kit_source_options(kestrin_heaplog)
target_link_libraries(kestrin_heaplog PUBLIC kestrin_guard)

# The exports with errors as values; links the DLL by the import library.
# Built on the guard (kestrin_guard.c, a static library of its own since the
# library's framework links it too).
add_library(kestrin_call STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_call.c)
kestrin_kit_source_options(kestrin_call)
target_link_libraries(kestrin_call PUBLIC kestrin_import kestrin_guard)

# The search for a line end that the pairing and the comparer's first look
# at a log share.
add_library(kestrin_bytesearch STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_bytesearch.c)
kestrin_kit_source_options(kestrin_bytesearch)

# The pairing of two logs in memory before the library compares what is
# left; like the writers it needs nothing from the DLL (the agent links it).
add_library(kestrin_pair STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_pair.c)
kestrin_kit_source_options(kestrin_pair)
target_link_libraries(kestrin_pair PUBLIC kestrin_hexkey kestrin_bytesearch)

# The ready report list for C hosts.
add_library(kestrin_lines STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_lines.c)
kestrin_kit_source_options(kestrin_lines)

# "Baseline now, check later" over the call, the writers and the pairing.
# With the leaks named by allocation site (the stack modules, cmake/Stacks.cmake)
# and the report at exit.
add_library(kestrin_check STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_check.c
            ${CMAKE_SOURCE_DIR}/hostkit/kestrin_sites.c ${CMAKE_SOURCE_DIR}/hostkit/kestrin_exitreport.c)
kestrin_kit_source_options(kestrin_check)
target_link_libraries(kestrin_check PUBLIC kestrin_call kestrin_heaplog kestrin_pair kestrin_lines
                      kestrin_stacks kestrin_leaknotes)
