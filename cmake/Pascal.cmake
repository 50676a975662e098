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

file(GLOB KESTRIN_PASCAL_KIT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hostkit/pascal/*.pas)

function(kestrin_pascal_program name source)
  # Each program compiles the kit's units into a folder of its own, so that
  # programs build in parallel.
  set(units ${CMAKE_BINARY_DIR}/pascal-units/${name})
  set(exe ${CMAKE_BINARY_DIR}/${name}.exe)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${units}
    COMMAND ${KESTRIN_PPC} -n -B -Twin32 -O2 -Sew -vew
            -Fu${KESTRIN_FPC_DIR}/units/i386-win32 -Fu${CMAKE_SOURCE_DIR}/hostkit/pascal
            -FU${units} ${ARGN} -o${exe} ${source}
    DEPENDS ${source} ${KESTRIN_PASCAL_KIT} ${KESTRIN_FPC_STAMP}
    COMMENT "Compiling the Pascal host ${name}.exe"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  add_dependencies(${name} kestrin_fpc)
endfunction()
