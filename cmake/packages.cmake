# The packages of a build: `cmake --build <tree> --target package` makes
# them. On Linux it runs the tree's own `packages` script
# (packaging/packages.sh.in), which makes the .deb with dpkg-deb, and the
# binary archive and the source package with GNU tar; here at configure
# time are the tools it needs, the .deb's architecture, and what the script
# is given. On Windows cpack makes the .zip, its files dated by
# SOURCE_DATE_EPOCH, by default as the changelog's latest entry is
# (cmake/zip_date.cmake).

# Each tool, and the Debian package it comes in: a missing one stops here.
if(WIN32)
  set(tools dpkg-parsechangelog:dpkg-dev)
else()
  set(tools dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-gencontrol:dpkg-dev dpkg-parsechangelog:dpkg-dev
            dpkg-architecture:dpkg-dev tar:tar gzip:gzip)
endif()
foreach(tool IN LISTS tools)
  string(REPLACE ":" ";" tool "${tool}")
  list(GET tool 0 program)
  list(GET tool 1 package)
  find_program(RDISCLM_PACKAGE_TOOL_${program} ${program})
  if(NOT RDISCLM_PACKAGE_TOOL_${program})
    message(FATAL_ERROR "${program} is not installed, and the packages cannot be made without it: install the "
            "package ${package} (see README.md), or configure with -DRDISCLM_PACKAGE=OFF to build without them")
  endif()
endforeach()

# One release: the changelog's latest entry is the one the packages are, of
# the project by its name and version (the .deb's name and version, the
# .zip's and the archives' folders, and their dates).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
foreach(field IN ITEMS Source Version)
  execute_process(COMMAND dpkg-parsechangelog -l ${PROJECT_SOURCE_DIR}/packaging/changelog -S${field}
                  OUTPUT_VARIABLE changelog_${field} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT changelog_Source STREQUAL PROJECT_NAME OR NOT changelog_Version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's latest entry is ${changelog_Source} ${changelog_Version}, "
          "CMakeLists.txt's project() is ${PROJECT_NAME} ${PROJECT_VERSION}: the packages would disagree; "
          "give both the same name and version")
endif()

# The binary archive's name and its one folder's (on Windows the .zip's).
set(RDISCLM_ARCHIVE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${RDISCLM_ARCHIVE_NAME})
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/zip_date.cmake)
  set(CPACK_RDISCLM_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
  set(CPACK_VERBATIM_VARIABLES ON)
  include(CPack)
  return()
endif()

# The .deb's architecture, as dpkg-architecture names it: this machine's, or
# in a cross build that of the compiler's GNU system type, its triplet (the
# cross compiler named as CC, which dpkg-architecture compares with it).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE RDISCLM_TRIPLET
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(architecture_of dpkg-architecture)
if(CMAKE_CROSSCOMPILING)
  set(architecture_of CC=${CMAKE_CXX_COMPILER} dpkg-architecture -t${RDISCLM_TRIPLET})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${architecture_of} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE RDISCLM_DEB_ARCH ERROR_VARIABLE error RESULT_VARIABLE result
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR RDISCLM_DEB_ARCH STREQUAL "")
  message(FATAL_ERROR "No Debian architecture for the .deb of ${CMAKE_CXX_COMPILER} (${error}); "
          "configure with -DRDISCLM_PACKAGE=OFF to build without the packages")
endif()

# dpkg-shlibdeps finds a cross build's libraries in the cross C library's
# folders, each of them: Debian's are /usr/<triplet>/lib*, and the loader is
# not always beside libc.so.6 (mips64el keeps ld.so.1 in lib64).
set(RDISCLM_SHLIBDEPS_DIRS "")
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.so.6 OUTPUT_VARIABLE libc
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${libc}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} knows no libc.so.6: the .deb's Depends cannot be written")
  endif()
  get_filename_component(libc_root "${libc}/../.." REALPATH)
  file(GLOB folders LIST_DIRECTORIES true "${libc_root}/lib*")
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY "${folder}")
      string(APPEND RDISCLM_SHLIBDEPS_DIRS " -l${folder}")
    endif()
  endforeach()
endif()

# The binary archive's program, and where the source package finds the
# sources that are not a build.
if(RDISCLM_STATIC_PROGRAM)
  set(RDISCLM_ARCHIVE_PROGRAM static_program)
else()
  set(RDISCLM_ARCHIVE_PROGRAM program)
endif()
file(RELATIVE_PATH RDISCLM_BUILD_IN_SOURCE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
if(RDISCLM_BUILD_IN_SOURCE MATCHES "^\\.\\./")
  set(RDISCLM_BUILD_IN_SOURCE "")  # not in the sources
endif()

set(RDISCLM_DEB_CONTROL ${CMAKE_BINARY_DIR}/packaging/control)
configure_file(packaging/control.in ${RDISCLM_DEB_CONTROL} @ONLY)
configure_file(packaging/packages.sh.in ${CMAKE_BINARY_DIR}/packages @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A tree that cpack made the packages of before holds its configuration
# still, and CMake would keep the target's name for cpack.
file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
add_custom_target(package COMMAND ${CMAKE_BINARY_DIR}/packages COMMENT "Making the packages" VERBATIM)
add_dependencies(package rdisclm compressed_docs)
if(RDISCLM_STATIC_PROGRAM)
  add_dependencies(package rdisclm_static)
endif()
