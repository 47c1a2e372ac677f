# The clang configurations (the clang and libcxx presets): the newest
# clang++ of LLVM 16 or later there is (cmake/llvm.cmake), unless CXX or
# CMAKE_CXX_COMPILER names a compiler.
include(${CMAKE_CURRENT_LIST_DIR}/llvm.cmake)
if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  rdisclm_find_llvm(RDISCLM_CLANGXX clang++)
  if(NOT RDISCLM_CLANGXX)
    message(FATAL_ERROR "No clang++ of LLVM ${RDISCLM_LLVM_FLOOR} or later is installed: install Debian's "
            "clang-${RDISCLM_LLVM_FLOOR} or a later clang-N (and libc++-N-dev libc++abi-N-dev for libcxx), "
            "or name a compiler in CXX")
  endif()
  set(CMAKE_CXX_COMPILER ${RDISCLM_CLANGXX})
endif()
