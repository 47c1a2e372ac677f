# What the toolchain files of Debian's cross compilers for another Linux
# share (cmake/<triplet>.cmake, e.g. i686-linux-gnu.cmake): each names the
# compiler's triplet in RDISCLM_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR, and
# in RDISCLM_CROSS_QEMU the qemu-user program that runs the results (the
# tests), against the cross C library; then includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${RDISCLM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RDISCLM_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${RDISCLM_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(RDISCLM_QEMU ${RDISCLM_CROSS_QEMU})
if(RDISCLM_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RDISCLM_QEMU} -L /usr/${RDISCLM_CROSS_TRIPLET})
endif()
