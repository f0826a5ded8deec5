# What Debian's cross toolchains share, for a toolchain file that sets CMAKE_SYSTEM_PROCESSOR,
# CROSS_TRIPLE and CROSS_QEMU first: the compilers, the target's library root, and qemu-user
# with that root to run the programs and tests, where it is installed.
set(CMAKE_SYSTEM_NAME Linux)

set(CROSS_ROOT /usr/${CROSS_TRIPLE} CACHE PATH "The target's library root")
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the tests need the emulator: a build without them (a package) configures without it.
find_program(CROSS_EMULATOR ${CROSS_QEMU})
if(CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_EMULATOR} -L ${CROSS_ROOT})
endif()
