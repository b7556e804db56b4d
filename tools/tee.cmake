# Clients of the trusted applications for people, over the host TEE's Client API.
find_package(OpenSSL 3.0 REQUIRED)

# Client-side helpers of certta (key blobs, session, result names, certificate templates),
# shared with the tests and the benchmark.
add_library(certta_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/certta/CerttaClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certta/CertTemplate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certta/RsaKeyBlob.cpp)
target_include_directories(certta_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/certta)
target_link_libraries(certta_client PUBLIC teehost certta_contract OpenSSL::Crypto)

add_executable(certta-client ${CMAKE_CURRENT_LIST_DIR}/certta/certta_client_main.cpp)
target_link_libraries(certta-client PRIVATE certta_client)
add_dependencies(certta-client certta)

# Makes certificate templates for certta from the issuer's key and certificate; needs no TEE.
add_executable(certta-template ${CMAKE_CURRENT_LIST_DIR}/certta/certta_template_main.cpp)
target_link_libraries(certta-template PRIVATE certta_client)
