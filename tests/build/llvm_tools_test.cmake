# Each LLVM tool is found as the newest TOOL-N from 16 on, or as TOOL where
# that is 16 or later (cmake/llvm.cmake), whatever else the PATH holds. Each
# case is a folder of stand-ins, "name=the version it says", put alone on the
# PATH, and the stand-in that must be found ("none": none may be).
set(cases
    "clang++-16=16.0.6 clang++-19=19.1.7 clang++=14.0.6|clang++-19"  # the newest, not the first or the plain one
    "clang++=14.0.6|none"                                              # bookworm's own clang++ is too old
    "clang++-15=15.0.7 clang++=14.0.6|none"                            # so is 15
    "clang++=19.1.7|clang++")                                          # a plain one that is new enough
include(${SOURCE}/cmake/llvm.cmake)
set(index 0)
foreach(case IN LISTS cases)
  math(EXPR index "${index} + 1")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 stand_ins)
  list(GET case 1 expected)
  set(shown "${stand_ins}")
  set(folder ${WORK}/llvm_tools/${index})
  file(REMOVE_RECURSE ${folder})
  string(REPLACE " " ";" stand_ins "${stand_ins}")
  foreach(stand_in IN LISTS stand_ins)
    string(REPLACE "=" ";" stand_in "${stand_in}")
    list(GET stand_in 0 name)
    list(GET stand_in 1 version)
    file(CONFIGURE OUTPUT ${folder}/${name} CONTENT "#!/bin/sh\necho \"Debian clang version ${version}\"\n")
    file(CHMOD ${folder}/${name} PERMISSIONS OWNER_READ OWNER_EXECUTE)
  endforeach()
  set(ENV{PATH} ${folder})
  rdisclm_find_llvm(found_${index} clang++)
  set(found "none")
  if(found_${index})
    cmake_path(GET found_${index} FILENAME found)
  endif()
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "With ${shown} on the PATH, the clang++ found is ${found}, where it must be ${expected}")
  endif()
endforeach()
