# The host kit's stack capture and symbolizer (hostkit/stacks/), and the parts
# of GCC's own sources they build on: libbacktrace (DWARF reader, BSD licence)
# and libiberty's C++ demangler, taken from Debian's gcc-12-source package
# (scripts/setup.sh installs it) and unpacked into the build folder once.
set(KESTRIN_GCC_SOURCE_TARBALL /usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz)
set(KESTRIN_GCC_SOURCE ${CMAKE_BINARY_DIR}/gcc-12-source/gcc-12.2.0)
set(kestrin_gcc_parts
    gcc-12.2.0/libbacktrace/backtrace.h gcc-12.2.0/libbacktrace/internal.h
    gcc-12.2.0/libbacktrace/dwarf.c gcc-12.2.0/libbacktrace/fileline.c
    gcc-12.2.0/libbacktrace/pecoff.c gcc-12.2.0/libbacktrace/sort.c gcc-12.2.0/libbacktrace/state.c
    gcc-12.2.0/libbacktrace/README
    gcc-12.2.0/libiberty/cp-demangle.c gcc-12.2.0/libiberty/cp-demangle.h
    gcc-12.2.0/include/ansidecl.h gcc-12.2.0/include/demangle.h gcc-12.2.0/include/dwarf2.h
    gcc-12.2.0/include/dwarf2.def gcc-12.2.0/include/filenames.h gcc-12.2.0/include/hashtab.h
    gcc-12.2.0/include/libiberty.h)
if(NOT EXISTS ${KESTRIN_GCC_SOURCE}/libbacktrace/README)
  if(NOT EXISTS ${KESTRIN_GCC_SOURCE_TARBALL})
    message(FATAL_ERROR "${KESTRIN_GCC_SOURCE_TARBALL} is missing: run scripts/setup.sh "
                        "(it installs Debian's gcc-12-source)")
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/gcc-12-source)
  execute_process(COMMAND tar -xJf ${KESTRIN_GCC_SOURCE_TARBALL} ${kestrin_gcc_parts}
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/gcc-12-source RESULT_VARIABLE kestrin_untar)
  if(NOT kestrin_untar EQUAL 0)
    message(FATAL_ERROR "could not unpack libbacktrace from ${KESTRIN_GCC_SOURCE_TARBALL}")
  endif()
endif()

# The kit's private heap, on which everything below allocates.
add_library(kestrin_stackheap STATIC ${CMAKE_SOURCE_DIR}/hostkit/stacks/kestrin_stackheap.c)
kestrin_kit_source_options(kestrin_stackheap)
target_include_directories(kestrin_stackheap PUBLIC ${CMAKE_SOURCE_DIR}/hostkit/stacks)

# libbacktrace: the DWARF and PE/COFF readers as they are, with the
# demangler; their sources are GCC's, with GCC's warnings, so the kit's
# -Werror stays off them. The system side (memory, files, views) is the
# kit's own (hostkit/stacks/backtrace/kestrin_btglue.c), under its warnings.
set(kestrin_glue ${CMAKE_SOURCE_DIR}/hostkit/stacks/backtrace)
add_library(kestrin_btglue STATIC ${kestrin_glue}/kestrin_btglue.c)
kestrin_kit_source_options(kestrin_btglue)
target_include_directories(kestrin_btglue PRIVATE ${kestrin_glue} ${KESTRIN_GCC_SOURCE}/libbacktrace
                           ${KESTRIN_GCC_SOURCE}/include)
target_compile_definitions(kestrin_btglue PRIVATE HAVE_CONFIG_H)
target_link_libraries(kestrin_btglue PUBLIC kestrin_stackheap)

add_library(kestrin_backtrace STATIC
            ${KESTRIN_GCC_SOURCE}/libbacktrace/dwarf.c ${KESTRIN_GCC_SOURCE}/libbacktrace/fileline.c
            ${KESTRIN_GCC_SOURCE}/libbacktrace/pecoff.c ${KESTRIN_GCC_SOURCE}/libbacktrace/sort.c
            ${KESTRIN_GCC_SOURCE}/libbacktrace/state.c ${kestrin_glue}/kestrin_demangle.c)
target_include_directories(kestrin_backtrace PRIVATE ${kestrin_glue} ${KESTRIN_GCC_SOURCE}/libiberty
                           ${KESTRIN_GCC_SOURCE}/include
                           PUBLIC ${KESTRIN_GCC_SOURCE}/libbacktrace ${kestrin_glue})
target_compile_definitions(kestrin_backtrace PRIVATE HAVE_CONFIG_H)
target_compile_options(kestrin_backtrace PRIVATE -O2 -w)
target_link_libraries(kestrin_backtrace PUBLIC kestrin_btglue)

# The capture and the symbolizer: plain C, as the rest of the kit.
add_library(kestrin_stacks STATIC
            ${CMAKE_SOURCE_DIR}/hostkit/stacks/kestrin_peimage.c
            ${CMAKE_SOURCE_DIR}/hostkit/stacks/kestrin_cfi.c
            ${CMAKE_SOURCE_DIR}/hostkit/stacks/kestrin_stackwalk.c
            ${CMAKE_SOURCE_DIR}/hostkit/stacks/kestrin_symbols.c
            ${CMAKE_SOURCE_DIR}/hostkit/stacks/kestrin_allocstacks.c)
kestrin_kit_source_options(kestrin_stacks)
target_include_directories(kestrin_stacks PUBLIC ${CMAKE_SOURCE_DIR}/hostkit/stacks)
target_link_libraries(kestrin_stacks PUBLIC kestrin_guard kestrin_stackheap PRIVATE kestrin_backtrace)
