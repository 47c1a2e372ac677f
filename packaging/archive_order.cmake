# Run by cpack once it has made a .tar.gz (the binary archive or the source
# package): CPack writes the staged files in the order the file system lists
# them (its own on each machine) and as owned by whoever runs cpack. The
# archive is written again here from the same staged tree, by GNU tar: its
# members in the order of their names, owned by root, dated as CPack dated
# them (SOURCE_DATE_EPOCH, set by cmake/cpack_project.cmake), and compressed
# without a name or a time, so that it is the same bytes whoever makes it,
# wherever. (The .deb's data is in that order and owned by root already.)
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)  # cpack runs the script under none
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${package}: no SOURCE_DATE_EPOCH to date its members by")
  endif()
  get_filename_component(parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
  get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
  execute_process(COMMAND tar --create --format=gnu --sort=name --owner=root:0 --group=root:0
                              "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -C "${parent}" "${top}"
                  COMMAND gzip -9n
                  OUTPUT_FILE "${package}.sorted" RESULTS_VARIABLE results)
  if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "${package} could not be written again in order (tar, gzip: ${results})")
  endif()
  file(RENAME "${package}.sorted" "${package}")
endforeach()
cmake_policy(POP)
