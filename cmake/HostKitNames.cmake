# The kit's annotation of a block (hostkit/kestrin_names.h): C++ objects by
# their dynamic type, texts, Pascal dynamic arrays, the first bytes. Plain
# C on the kit's reader, for the tools, the C kit, the agent and the Pascal
# unit alike.
add_library(kestrin_names STATIC ${CMAKE_SOURCE_DIR}/hostkit/kestrin_names.c
            ${CMAKE_SOURCE_DIR}/hostkit/kestrin_typename.c)
kestrin_kit_options(kestrin_names)
target_link_libraries(kestrin_names PUBLIC kestrin_guard)
