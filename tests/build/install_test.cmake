# Installs the build BUILD under the folder ROOT (as DESTDIR, with the prefix
# /usr, or on Windows the .zip's folder itself) and checks that it installs
# FILES and nothing else: each a path relative to the prefix, or an absolute
# one, the first of them the program PROGRAM as it was built. On Windows,
# every file the installed README.txt names must be among them. Elsewhere,
# the README's way to remove an install under /usr/local (the files of its
# manifest, then the folders it made) must leave such a prefix as it was:
# with the folders a Debian system's /usr/local holds, and nothing more.
cmake_policy(VERSION 3.25)

# Each file is installed once: one installed over another (which the install
# may also skip as up to date, by their times) is put in its place.
function(install_into destdir prefix)
  set(ENV{DESTDIR} "${destdir}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE said)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
  endif()
  string(REGEX MATCHALL "-- (Installing|Up-to-date): [^\n]*" installs "${said}")
  list(TRANSFORM installs REPLACE "^-- [^:]*: " "")
  set(once "${installs}")
  list(REMOVE_DUPLICATES once)
  if(NOT once STREQUAL installs)
    message(FATAL_ERROR "cmake --install installs a file twice, the second in the first's place:\n${said}")
  endif()
endfunction()

# What is under folder: its files and, with FOLDERS, its folders, relative.
function(contents folder out)
  file(GLOB_RECURSE found RELATIVE "${folder}" LIST_DIRECTORIES "${ARGN}" "${folder}/*")
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${ROOT}")
if(WINDOWS)
  set(prefix "/")
else()
  set(prefix "/usr")
endif()
install_into("${ROOT}/destdir" "${prefix}")
set(wanted "")
foreach(file IN LISTS FILES)
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${prefix}/${file}")
  endif()
  string(REGEX REPLACE "^/+" "" file "${file}")
  list(APPEND wanted "${file}")
endforeach()
list(GET wanted 0 program)
list(SORT wanted)
contents("${ROOT}/destdir" installed false)
if(NOT installed STREQUAL wanted)
  message(FATAL_ERROR "installed: ${installed}\nnot what it should be: ${wanted}")
endif()
file(SHA256 "${ROOT}/destdir/${program}" installed_program)
file(SHA256 "${PROGRAM}" built_program)
if(NOT installed_program STREQUAL built_program)
  message(FATAL_ERROR "${program} is not the program ${PROGRAM}: the install put another in its place")
endif()

if(WINDOWS)
  file(READ "${ROOT}/destdir/README.txt" readme)
  string(REGEX MATCHALL "[A-Za-z0-9_.-]+\\.(exe|txt|md|1|zip|dll)|LICENSE|COPYING" named "${readme}")
  foreach(name IN LISTS named)
    if(NOT name IN_LIST installed)
      message(SEND_ERROR "README.txt names ${name}, which the .zip does not hold")
    endif()
  endforeach()
  return()
endif()

file(STRINGS "${SOURCE}/README.md" removal REGEX "^xargs .*install_manifest\\.txt")
list(LENGTH removal count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "README.md gives no one way to remove the install (an \"xargs ... install_manifest.txt\" line)")
endif()
set(local "${ROOT}/local")
file(MAKE_DIRECTORY "${local}/bin" "${local}/share/man")
contents("${local}" before true)
install_into("" "${local}")
string(REPLACE "build/default/" "${BUILD}/" removal "${removal}")
string(REPLACE "/usr/local" "${local}" removal "${removal}")
execute_process(COMMAND sh -c "${removal}" RESULT_VARIABLE result)
contents("${local}" after true)
if(NOT result EQUAL 0 OR NOT after STREQUAL before)
  message(FATAL_ERROR "README.md's removal (${removal}: ${result}) leaves ${after}, where the install found ${before}")
endif()
