# hostlink: the host link from a shell (set, get, subscribe, monitor) and a decoder of
# captures. Uses libtethra's public interface only. Included from tools/, so the program
# lands in build/tools beside the others.
add_executable(hostlink
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LayerSetup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StateArgs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureDecoder.cpp)
target_link_libraries(hostlink PRIVATE hostlink_capture)
target_link_libraries(hostlink PRIVATE tethra PkgConfig::LOG4CPLUS Threads::Threads)
# The one tool a device image carries: it talks to the host processor from the device.
set_target_properties(hostlink PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS hostlink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
