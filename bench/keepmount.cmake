# keepmount: the Base64 codec and one sync of the whole tree through the real stand-in
# writer.
tethra_add_benchmark(keepmount_core_bench ${CMAKE_CURRENT_LIST_DIR}/keepmount_core_bench.cpp
  LIBS keepmount_core)
target_compile_definitions(keepmount_core_bench PRIVATE CONSTPART_TOOL_DIR="${CONSTPART_TOOL_DIR}")
add_dependencies(keepmount_core_bench fw_printconst fw_setconst)

# keepmount mounted through FUSE beside a minimal in-memory FUSE file system.
add_executable(memfs_baseline ${CMAKE_CURRENT_LIST_DIR}/memfs_baseline.cpp)
target_link_libraries(memfs_baseline PRIVATE PkgConfig::FUSE3)
tethra_add_benchmark(keepmount_fuse_bench ${CMAKE_CURRENT_LIST_DIR}/keepmount_fuse_bench.cpp
  LIBS constpart_namespace)
target_compile_definitions(keepmount_fuse_bench PRIVATE
  CONSTPART_TOOL_DIR="${CONSTPART_TOOL_DIR}"
  KEEPMOUNT_BIN="$<TARGET_FILE:keepmount>"
  MEMFS_BIN="$<TARGET_FILE:memfs_baseline>")
add_dependencies(keepmount_fuse_bench keepmount memfs_baseline fw_printconst fw_setconst)
