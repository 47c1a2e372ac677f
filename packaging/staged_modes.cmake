# Run by cpack once it has staged what a package holds, before it packs it
# (every package, the source package too): every folder 0755, every program
# 0755, every other file 0644, as a distribution ships them, whatever the
# umask of the checkout, of the build and of cpack. A program is a file that
# its owner may run: a umask takes nothing from the owner.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)  # cpack runs the script under none
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
execute_process(COMMAND find "${stage}" -type f -perm -0100 OUTPUT_VARIABLE programs RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "find failed (${result}): the programs among the staged files are not to be had")
endif()
string(STRIP "${programs}" programs)
string(REPLACE "\n" ";" programs "${programs}")
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${stage}/*")
foreach(entry IN ITEMS "${stage}" LISTS entries)  # the top folder too, which an archive holds
  if(IS_SYMLINK "${entry}")
    continue()
  elseif(IS_DIRECTORY "${entry}" OR entry IN_LIST programs)
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
cmake_policy(POP)
