# Debian names each LLVM tool by its version (clang++-16, clang-tidy-19),
# and its unversioned name is the release's own version (bookworm's clang++
# is 14, trixie's 19). rdisclm needs LLVM 16 or later: a tool is found as
# the newest TOOL-N from 16 on, or as TOOL where that is 16 or later.
set(RDISCLM_LLVM_FLOOR 16)

# rdisclm_find_llvm(VAR TOOL): the tool's path in the cache variable VAR,
# or VAR-NOTFOUND.
function(rdisclm_find_llvm var tool)
  if(${var})
    return()
  endif()
  set(names "")
  foreach(version RANGE ${RDISCLM_LLVM_FLOOR} 99)
    list(PREPEND names ${tool}-${version})
  endforeach()
  find_program(${var} NAMES ${names})  # each name on the whole PATH before the next: the newest
  if(NOT ${var})
    find_program(unversioned_${tool} NAMES ${tool} NO_CACHE)
    if(unversioned_${tool})
      execute_process(COMMAND ${unversioned_${tool}} --version OUTPUT_VARIABLE said ERROR_QUIET)
      if(said MATCHES "version ([0-9]+)\\." AND CMAKE_MATCH_1 GREATER_EQUAL RDISCLM_LLVM_FLOOR)
        set(${var} ${unversioned_${tool}} CACHE FILEPATH "${tool} of LLVM ${RDISCLM_LLVM_FLOOR} or later" FORCE)
      endif()
    endif()
  endif()
endfunction()
