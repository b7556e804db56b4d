# keepmount: the Base64 codec and one sync of the whole tree through the real stand-in
# writer (needs root: the tools are bound over /sbin in a private mount namespace).
tethra_add_benchmark(keepmount_core_bench ${CMAKE_CURRENT_LIST_DIR}/keepmount_core_bench.cpp
  LIBS keepmount_core constpart_namespace)
target_compile_definitions(keepmount_core_bench PRIVATE CONSTPART_TOOL_DIR="${CONSTPART_TOOL_DIR}")
add_dependencies(keepmount_core_bench fw_printconst fw_setconst)
