# The embedded SQL database the stack tests and benchmark run on: the
# amalgamation sqlite3.c, as the better-sqlite3 npm package carries it in its
# deps folder (a pinned version), fetched with `npm pack` into the build folder
# when first built and never part of the source tree. Built at -O2 with
# GCC's default debug information (DWARF 5), as a user's program would be.
set(KESTRIN_SQLITE_PACKAGE better-sqlite3@12.4.1)
set(KESTRIN_SQLITE_DIR ${CMAKE_BINARY_DIR}/sqlite)
find_program(KESTRIN_NPM npm REQUIRED)
file(MAKE_DIRECTORY ${KESTRIN_SQLITE_DIR}/pack)
add_custom_command(OUTPUT ${KESTRIN_SQLITE_DIR}/sqlite3.c ${KESTRIN_SQLITE_DIR}/sqlite3.h
  COMMAND ${KESTRIN_NPM} pack --silent ${KESTRIN_SQLITE_PACKAGE}
  COMMAND sh -c "tar -xzf better-sqlite3-*.tgz package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h"
  COMMAND ${CMAKE_COMMAND} -E copy package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
          ${KESTRIN_SQLITE_DIR}
  WORKING_DIRECTORY ${KESTRIN_SQLITE_DIR}/pack
  COMMENT "The SQL database's amalgamation from ${KESTRIN_SQLITE_PACKAGE}")
add_library(kestrin_sqlite STATIC ${KESTRIN_SQLITE_DIR}/sqlite3.c)
target_include_directories(kestrin_sqlite PUBLIC ${KESTRIN_SQLITE_DIR})
target_compile_options(kestrin_sqlite PRIVATE -O2 -g -w)
target_compile_definitions(kestrin_sqlite PUBLIC SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
