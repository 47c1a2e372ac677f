# The other builds the Linux test run holds: each configured, built and
# tested by a workflow preset of its own, as one test of this run. Where its
# tools are missing the test says so and is skipped; CI (RDISCLM_REQUIRE_ALL)
# cannot miss one.
option(RDISCLM_NESTED "Built by another build's test run: no further builds or gates of its own" OFF)

# nested_workflow(<test> <workflow preset> <what> <tools> <found>...): runs
# the workflow when every <found> (a find_* result) is set; <what> names the
# tests and <tools> what they need, for the note when they cannot run.
function(nested_workflow name preset what tools)
  set(found TRUE)
  foreach(result IN LISTS ARGN)
    if(NOT ${result})
      set(found FALSE)
    endif()
  endforeach()
  if(found)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --workflow --preset ${preset}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
  elseif(DEFINED ENV{RDISCLM_REQUIRE_ALL})
    message(FATAL_ERROR "${what} cannot run: ${tools} is missing")
  else()
    set(left_out "${what} left out: ${tools} is not installed (see README)")
    message(STATUS "${left_out}")
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "${left_out}")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "left out")
  endif()
endfunction()
