# Read by cpack before it makes each package (CPACK_GENERATOR is the one it
# is making).

# The source package's run is the one that installs no project, only the
# source tree.
set(source_package FALSE)
if(NOT CPACK_INSTALL_CMAKE_PROJECTS AND CPACK_INSTALLED_DIRECTORIES)
  set(source_package TRUE)
endif()

# Same sources, same bytes: CPack dates every file in every package by
# SOURCE_DATE_EPOCH. When the builder gives none, the sources' own date is
# taken: the last commit's, or, out of a git checkout (an unpacked source
# package), the date of the changelog's latest entry.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  find_program(RDISCLM_GIT git)
  if(RDISCLM_GIT AND EXISTS "${CPACK_RDISCLM_SOURCE_DIR}/.git")
    execute_process(COMMAND "${RDISCLM_GIT}" -C "${CPACK_RDISCLM_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(STATUS "The last commit's date is not to be had (git: ${result}); the changelog's is taken")
      set(epoch "")
    endif()
  endif()
  if(epoch STREQUAL "")
    include("${CMAKE_CURRENT_LIST_DIR}/changelog_date.cmake")
    changelog_date("${CPACK_RDISCLM_SOURCE_DIR}/packaging/changelog" epoch)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  include("${CMAKE_CURRENT_LIST_DIR}/package_tools.cmake")
endif()

# The source package holds what is under version control, and nothing a
# build left beside it. Out of a git checkout it is the tree as it is, less
# the build trees.
if(source_package AND RDISCLM_GIT AND EXISTS "${CPACK_RDISCLM_SOURCE_DIR}/.git")
  execute_process(COMMAND "${RDISCLM_GIT}" -C "${CPACK_RDISCLM_SOURCE_DIR}" -c core.quotepath=off ls-files
                  OUTPUT_VARIABLE tracked RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ls-files failed (${result}): the source package's list of files is not to be had")
  endif()
  string(REGEX REPLACE "\n$" "" tracked "${tracked}")
  string(REPLACE "\n" ";" tracked "${tracked}")
  set(stage "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/tracked")
  file(REMOVE_RECURSE "${stage}")
  foreach(path IN LISTS tracked)
    if(EXISTS "${CPACK_RDISCLM_SOURCE_DIR}/${path}")  # not deleted in the working tree
      get_filename_component(dir "${path}" DIRECTORY)
      file(COPY "${CPACK_RDISCLM_SOURCE_DIR}/${path}" DESTINATION "${stage}/${dir}")
    endif()
  endforeach()
  set(CPACK_INSTALLED_DIRECTORIES "${stage};/")
  set(CPACK_IGNORE_FILES "")  # the list is exact; the stage is in the build tree, which the patterns leave out
endif()

# The binary archive is for any Linux: it holds the static program, under
# the same name, in the place of the one that needs this system's C library.
if(CPACK_GENERATOR STREQUAL "TGZ" AND NOT source_package AND CPACK_RDISCLM_STATIC_PROGRAM)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${build};rdisclm;documents;/" "${build};rdisclm;static_program;/")
endif()

# A cross build for a processor of no known Debian architecture makes no .deb
# (cmake/debian_cross.cmake).
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_RDISCLM_NO_DEBIAN_ARCHITECTURE)
  message(FATAL_ERROR "${CPACK_RDISCLM_NO_DEBIAN_ARCHITECTURE}")
endif()
