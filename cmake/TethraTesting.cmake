# tethra_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# Builds one GoogleTest program and registers each of its tests with CTest.
# tethra_discover_tests(<target> [LABELS <labels...>]) registers the tests of a GoogleTest
# program built otherwise (one with a main of its own).
find_package(GTest REQUIRED)
include(GoogleTest)

# In a cross build the tests run under the emulator (CMAKE_CROSSCOMPILING_EMULATOR): CTest
# starts the test programs through it, and the tests start the programs they run through
# it too (testsupport::emulated, told by TETHRA_TEST_EMULATOR). The list of tests is then
# read when the tests run, not at build time, where starting every test program under
# the emulator would cost minutes.
set(TETHRA_TEST_ENVIRONMENT "")
set(TETHRA_DISCOVERY_MODE POST_BUILD)
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "a cross build runs its tests under an emulator: set CMAKE_CROSSCOMPILING_EMULATOR "
                        "(the toolchain files in cmake/toolchains find qemu-user), or -DTETHRA_BUILD_TESTS=OFF")
  endif()
  set(TETHRA_TEST_ENVIRONMENT "TETHRA_TEST_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
  set(TETHRA_DISCOVERY_MODE PRE_TEST)
endif()

function(tethra_discover_tests name)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${TETHRA_DISCOVERY_MODE}
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "${TETHRA_TEST_ENVIRONMENT}")
endfunction()

function(tethra_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tethra_discover_tests(${name} LABELS ${ARG_LABELS})
endfunction()
