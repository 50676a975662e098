# The kit's annotation of a block (hostkit/kestrin_names.h): C++ objects by
# their dynamic type, texts, Pascal dynamic arrays, the first bytes. Plain
# C on the kit's reader, for the tools, the C kit, the agent and the Pascal
# unit alike.
add_library(kestrin_names STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_names.c
            ${CMAKE_SOURCE_DIR}/hostkit/kestrin_typename.c)
kestrin_kit_source_options(kestrin_names)
target_link_libraries(kestrin_names PUBLIC kestrin_guard)

# The noted leaks of a report and their groups (hostkit/kestrin_leaknotes.h),
# with the heaps by name (hostkit/kestrin_heapnames.h): the C kit's check
# and the attach agent note the blocks where they live.
add_library(kestrin_leaknotes STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_leaknotes.c
            ${CMAKE_SOURCE_DIR}/hostkit/kestrin_heapnames.c)
kestrin_kit_source_options(kestrin_leaknotes)
target_link_libraries(kestrin_leaknotes PUBLIC kestrin_names kestrin_heaplog kestrin_hexkey)
