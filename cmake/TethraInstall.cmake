# Install layout. On a multiarch system (Debian) libraries go to lib/<triplet>, in every
# prefix, as Debian's own packages and /etc/ld.so.conf.d do it; -DCMAKE_INSTALL_LIBDIR=...
# chooses otherwise.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (lib/<triplet> on Debian)")
endif()
include(GNUInstallDirs)

# pkg-config files find their prefix from where they are installed (${pcfiledir}), so an
# install stays relocatable: the prefix is as many levels up as the library folder is deep.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix (it is ${CMAKE_INSTALL_LIBDIR})")
endif()
file(RELATIVE_PATH TETHRA_PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" TETHRA_PC_PREFIX_FROM_PCDIR "${TETHRA_PC_PREFIX_FROM_PCDIR}")

# tethra_install_pkgconfig(<template> <file> [install() options...]): configures a .pc
# template and installs it into <libdir>/pkgconfig.
function(tethra_install_pkgconfig template file)
  configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${file} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${ARGN})
endfunction()

# tethra_add_man_page(<program target> SECTION <n> SUMMARY <text> COMPONENT <component>
#                     [EXCLUDE_FROM_ALL]):
# the program's manual page, made at build time by help2man from its --help and --version
# (SUMMARY: the NAME line's text after the program's name), installed as the program is. A cross build cannot run its programs, so it makes none.
find_program(HELP2MAN help2man)
if(NOT HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  message(WARNING "help2man not found (scripts/setup.sh installs it): no manual pages")
endif()
function(tethra_add_man_page program)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "SECTION;SUMMARY;COMPONENT" "" ${ARGN})
  if(CMAKE_CROSSCOMPILING OR NOT HELP2MAN)
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${program}.${ARG_SECTION})
  # Started by its bare name, so that a usage line naming the program as started shows no
  # build folder.
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${program}>:$ENV{PATH}"
            ${HELP2MAN} --no-info --section=${ARG_SECTION} "--name=${ARG_SUMMARY}"
            --output=${page} ${program}
    DEPENDS ${program}
    COMMENT "Making the manual page ${program}(${ARG_SECTION})"
    VERBATIM)
  add_custom_target(${program}_man_page ALL DEPENDS ${page})
  set(exclude "")
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${ARG_SECTION}
    COMPONENT ${ARG_COMPONENT} ${exclude})
endfunction()
