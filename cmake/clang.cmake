# The clang configurations (the clang and libcxx presets): the newest
# clang++ of LLVM 16 or later there is (cmake/llvm.cmake), unless CXX or
# CMAKE_CXX_COMPILER names a compiler; where there is none, clang++, which
# is then refused by its version with the compiler floor's message.
include(${CMAKE_CURRENT_LIST_DIR}/llvm.cmake)
if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  rdisclm_find_llvm(RDISCLM_CLANGXX clang++)
  if(RDISCLM_CLANGXX)
    set(CMAKE_CXX_COMPILER ${RDISCLM_CLANGXX})
  else()
    set(CMAKE_CXX_COMPILER clang++)
  endif()
endif()
