# Cross-compiling for 32-bit x86 Linux with Debian's i686-linux-gnu cross
# compiler (g++-i686-linux-gnu); the results run under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RDISCLM_CROSS_TRIPLET i686-linux-gnu)
set(RDISCLM_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
