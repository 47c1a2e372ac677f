# Installs the build BUILD under the folder ROOT (as DESTDIR, with the prefix
# /usr) and checks that each of FILES is there: a path relative to the
# prefix, or an absolute one.
file(REMOVE_RECURSE "${ROOT}")
set(ENV{DESTDIR} "${ROOT}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix /usr
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file IN LISTS FILES)
  if(NOT IS_ABSOLUTE "${file}")
    set(file "/usr/${file}")
  endif()
  if(NOT EXISTS "${ROOT}${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
