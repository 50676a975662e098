# Free Pascal hosts: the cross compiler for i386-win32, built once into
# <build>/fpc from Debian's packages by scripts/fpc-cross.sh (a complete
# compiler there is kept; a missing or half one is built again), and
# kestrin_pascal_program(NAME SOURCE [OPTIONS...]), which compiles a Pascal
# program with the Pascal host kit (hostkit/pascal) into the build folder as
# NAME.exe, with the compiler's further OPTIONS (-dNAME, say).
# Free Pascal links Kestrin.dll by name itself: no import library.
set(KESTRIN_FPC_DIR ${CMAKE_BINARY_DIR}/fpc)
set(KESTRIN_PPC ${KESTRIN_FPC_DIR}/bin/ppcross386)
set(KESTRIN_FPC_STAMP ${KESTRIN_FPC_DIR}/built.stamp)
add_custom_command(OUTPUT ${KESTRIN_FPC_STAMP}
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fpc-cross.sh ${KESTRIN_FPC_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTRIN_FPC_STAMP}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/fpc-cross.sh
  COMMENT "Free Pascal cross compiler for i386-win32 (once per build folder)"
  VERBATIM)
add_custom_target(kestrin_fpc DEPENDS ${KESTRIN_FPC_STAMP})

# Free Pascal's JSON parser (fcl-json) and the units it needs, compiled from
# Debian's fpc-source with the program that uses them: options for
# kestrin_pascal_program.
set(KESTRIN_FPC_SOURCE /usr/share/fpcsrc/3.2.2)
set(KESTRIN_FCL_JSON FOREIGN_SOURCES
    -Fu${KESTRIN_FPC_SOURCE}/packages/fcl-json/src -Fu${KESTRIN_FPC_SOURCE}/packages/fcl-base/src
    -Fu${KESTRIN_FPC_SOURCE}/packages/rtl-objpas/src/inc
    -Fu${KESTRIN_FPC_SOURCE}/packages/rtl-objpas/src/win
    -Fi${KESTRIN_FPC_SOURCE}/packages/rtl-objpas/src/inc
    -Fi${KESTRIN_FPC_SOURCE}/packages/rtl-objpas/src/common)

file(GLOB KESTRIN_PASCAL_KIT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hostkit/pascal/*.pas)

function(kestrin_pascal_program name source)
  # Each program compiles the kit's units into a folder of its own, so that
  # programs build in parallel. Warnings are errors, but for a program that
  # compiles sources of others with it (FOREIGN_SOURCES among the options).
  set(units ${CMAKE_BINARY_DIR}/pascal-units/${name})
  set(exe ${CMAKE_BINARY_DIR}/${name}.exe)
  set(options ${ARGN})
  set(strict -Sew -vew)
  if("FOREIGN_SOURCES" IN_LIST options)
    list(REMOVE_ITEM options FOREIGN_SOURCES)
    set(strict -ve)
  endif()
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${units}
    COMMAND ${KESTRIN_PPC} -n -B -Twin32 -O2 ${strict}
            -Fu${KESTRIN_FPC_DIR}/units/i386-win32 -Fu${CMAKE_SOURCE_DIR}/hostkit/pascal
            -FU${units} ${options} -o${exe} ${source}
    DEPENDS ${source} ${KESTRIN_PASCAL_KIT} ${KESTRIN_FPC_STAMP}
    COMMENT "Compiling the Pascal host ${name}.exe"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  add_dependencies(${name} kestrin_fpc)
endfunction()
