# Shared part of the cross toolchain files: Debian's cross compilers, the target's
# libraries and pkg-config files from its multiarch folders, and qemu-user to run what
# was built (tests, test discovery) on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TETHRA_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TETHRA_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TETHRA_TARGET_TRIPLET})

# Headers and libraries of the target only; programs (pkg-config, qemu) of this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /)

# pkg-config sees the target's .pc files, never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TETHRA_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(TETHRA_QEMU_PATH ${TETHRA_QEMU})
if(TETHRA_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TETHRA_QEMU_PATH})
endif()
