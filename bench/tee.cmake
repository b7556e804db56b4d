# Signing through certta (open session, command 0, close) beside OpenSSL signing alone.
add_executable(certta_sign_bench ${CMAKE_CURRENT_LIST_DIR}/certta_sign_bench.cpp)
target_link_libraries(certta_sign_bench PRIVATE certta_client benchmark::benchmark)
add_dependencies(certta_sign_bench certta)

# Seal and unseal through sealta beside OpenSSL's AES-256-CBC alone.
add_executable(sealta_bench ${CMAKE_CURRENT_LIST_DIR}/sealta_bench.cpp)
target_link_libraries(sealta_bench PRIVATE teehost sealta_contract OpenSSL::Crypto benchmark::benchmark)
add_dependencies(sealta_bench sealta)
