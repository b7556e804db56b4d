# Clients of the trusted applications for people, over the TEE Client API: the host TEE's,
# or OP-TEE's libteec (TETHRA_TEE_CLIENT=optee).

# The command line and the file handling of the TA tools (certta-client, certta-template,
# sealta-client and the stand-in's unwrap-blob).
add_library(tool_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/tool_cli/ToolMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_cli/ToolFiles.cpp)
target_include_directories(tool_cli PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tool_cli)
target_link_libraries(tool_cli PRIVATE OpenSSL::Crypto)

# One TA session and the result names, shared by every TA client here.
add_library(tee_client_session STATIC ${CMAKE_CURRENT_LIST_DIR}/tee_client/TaSession.cpp)
target_include_directories(tee_client_session PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tee_client)
if(TETHRA_TEE_CLIENT STREQUAL "optee")
  find_path(TEEC_INCLUDE_DIR tee_client_api.h REQUIRED)
  find_library(TEEC_LIBRARY teec REQUIRED)
  target_include_directories(tee_client_session SYSTEM PUBLIC ${TEEC_INCLUDE_DIR})
  target_link_libraries(tee_client_session PUBLIC ${TEEC_LIBRARY})
  # The clients are read by people on a device: say so where they differ.
  target_compile_definitions(tee_client_session PUBLIC TETHRA_TEE_CLIENT_OPTEE=1)
else()
  target_link_libraries(tee_client_session PUBLIC teehost)
endif()

# Client-side helpers of certta (key blobs, session, result names, certificate templates),
# shared with the tests and the benchmark.
add_library(certta_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/certta/CerttaClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certta/CertTemplate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certta/RsaKeyBlob.cpp)
target_include_directories(certta_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/certta)
target_link_libraries(certta_client PUBLIC tee_client_session certta_contract OpenSSL::Crypto)

add_executable(certta-client ${CMAKE_CURRENT_LIST_DIR}/certta/certta_client_main.cpp)
target_link_libraries(certta-client PRIVATE certta_client tool_cli)
if(TARGET certta)
  add_dependencies(certta-client certta)
endif()

# Makes certificate templates for certta from the issuer's key and certificate; needs no TEE.
add_executable(certta-template ${CMAKE_CURRENT_LIST_DIR}/certta/certta_template_main.cpp)
target_link_libraries(certta-template PRIVATE certta_client tool_cli)
