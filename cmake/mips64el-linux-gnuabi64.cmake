# Cross-compiling for 64-bit little-endian MIPS Linux (Debian's mips64el)
# with Debian's mips64el-linux-gnuabi64 cross compiler
# (g++-mips64el-linux-gnuabi64); the results run under qemu-mips64el.
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(RDISCLM_CROSS_TRIPLET mips64el-linux-gnuabi64)
set(RDISCLM_CROSS_QEMU qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
