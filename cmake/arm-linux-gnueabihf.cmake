# Cross build for 32-bit ARM Linux (Debian's armhf: ARMv7, hard float) with Debian's
# arm-linux-gnueabihf toolchain; programs and tests run under qemu-user with the target's library
# root. It serves the 32-bit Raspberry Pi OS on the Pi 2, 3, 4 and Zero 2; ARMv6 boards (Pi 1,
# Zero, Zero W) need a toolchain that targets ARMv6.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
