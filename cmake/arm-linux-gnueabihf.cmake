# Cross build for 32-bit ARM Linux (Debian's armhf: ARMv7, hard float) with Debian's
# arm-linux-gnueabihf toolchain; programs and tests run under qemu-user with the target's library
# root. It serves the 32-bit Raspberry Pi OS on the Pi 2, 3, 4 and Zero 2; ARMv6 boards (Pi 1, Zero,
# Zero W) need a toolchain that targets ARMv6.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CROSS_ROOT /usr/${CROSS_TRIPLE} CACHE PATH "The target's library root")
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM} -L ${CROSS_ROOT})
