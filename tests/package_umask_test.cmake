# Makes every package of the build BUILD (the .deb, the binary archive and
# the source package) under umask 077 and again under 022, each set in a
# folder of its own under OUT, and checks that each package is the same bytes
# both times: what a umask changes (the folders cpack stages, the members it
# writes) must not reach a package.
file(REMOVE_RECURSE "${OUT}")
foreach(mask IN ITEMS 077 022)
  execute_process(COMMAND sh -c "umask ${mask} && cpack --config CPackConfig.cmake -B \"$1\" &&
                                 cpack --config CPackSourceConfig.cmake -B \"$1\"" sh "${OUT}/${mask}"
                  WORKING_DIRECTORY "${BUILD}" RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cpack under umask ${mask} failed: ${result}")
  endif()
endforeach()
file(GLOB packages RELATIVE "${OUT}/022" "${OUT}/022/*.deb" "${OUT}/022/*.tar.gz")
list(LENGTH packages count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "not the three packages: ${packages}")
endif()
foreach(package IN LISTS packages)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUT}/077/${package}" "${OUT}/022/${package}"
                  RESULT_VARIABLE differ)
  if(differ)
    message(SEND_ERROR "${package} made under umask 077 is not the one made under 022")
  endif()
endforeach()
