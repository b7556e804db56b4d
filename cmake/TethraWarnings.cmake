# The warnings our code is built with, in one place: the interface target tethra_warnings,
# which the top CMakeLists.txt links into every target (link_libraries, build tree only, so
# nothing of it reaches an installed package):
#   all code          -Wall -Wextra, and -Werror with TETHRA_WERROR
#   the product's C++ -Wshadow -Wconversion besides (without clang's share of
#                     -Wsign-conversion in it, which GCC leaves out of C++)
# The product is every folder but those that set TETHRA_PRODUCT_CODE to OFF (the tests,
# the corpus replays and the benchmarks); a target takes the value of its folder.
define_property(TARGET PROPERTY TETHRA_PRODUCT_CODE INHERITED
  BRIEF_DOCS "Whether a target is product code, built with the stricter warnings"
  FULL_DOCS "Read from the target's folder (set_property(DIRECTORY ...)) unless set on the target.")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY TETHRA_PRODUCT_CODE ON)

add_library(tethra_warnings INTERFACE)
set(product_cxx "$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:$<TARGET_PROPERTY:TETHRA_PRODUCT_CODE>>>")
target_compile_options(tethra_warnings INTERFACE
  -Wall -Wextra
  $<${product_cxx}:-Wshadow -Wconversion -Wno-sign-conversion>
  $<$<BOOL:${TETHRA_WERROR}>:-Werror>)
unset(product_cxx)
