# sealta-client and its helper library (session, the two commands, result names), shared
# with the tests and benchmarks.  Included from tools/, so the program lands in
# build/tools beside certta-client.
add_library(sealta_client STATIC ${CMAKE_CURRENT_LIST_DIR}/SealtaClient.cpp)
target_include_directories(sealta_client PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sealta_client PUBLIC tee_client_session tethra_common)
if(TARGET sealta_contract)
  target_link_libraries(sealta_client PUBLIC sealta_contract)
else()
  target_include_directories(sealta_client PUBLIC ${PROJECT_SOURCE_DIR}/ta/sealta/include)
endif()

add_executable(sealta-client ${CMAKE_CURRENT_LIST_DIR}/sealta_client_main.cpp)
target_link_libraries(sealta-client PRIVATE sealta_client tool_cli)
# The TA may land after this tool; the unwrap TA serves `unseal --foreign`.
if(TARGET sealta)
  add_dependencies(sealta-client sealta unwrapta)
elseif(TARGET unwrapta)
  add_dependencies(sealta-client unwrapta)
endif()
