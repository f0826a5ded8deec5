# Cross build for AArch64 Linux with Debian's aarch64-linux-gnu toolchain; programs and tests
# run under qemu-user with the target's library root.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
