# Signing through certta (open session, command 0, close) beside OpenSSL signing alone.
add_executable(certta_sign_bench ${CMAKE_CURRENT_LIST_DIR}/certta_sign_bench.cpp)
target_link_libraries(certta_sign_bench PRIVATE certta_client benchmark::benchmark)
add_dependencies(certta_sign_bench certta)
