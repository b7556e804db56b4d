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
