# Cross-compiling for 32-bit ARM Linux with hardware floating point (Debian's
# armhf) with Debian's arm-linux-gnueabihf cross compiler
# (g++-arm-linux-gnueabihf); the results run under qemu-arm. The processor
# is plain "arm", as many toolchains name it: the compiler's ABI makes the
# .deb armhf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RDISCLM_CROSS_TRIPLET arm-linux-gnueabihf)
set(RDISCLM_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
