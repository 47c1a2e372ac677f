# A notice line of the wrong width stops the build, and the compiler's first
# line of output says why. Each case is RUN/DISCLAIM.cpp with one notice line
# changed (a regular expression and its replacement), compiled on its own.
# The third field is the number of the line, which the compiler's note on
# the comparison shows.
set(cases
    "(NOTICE_LINES\\[\\] = {\n +\")|\\1 |1"       # the first line, a column too many
    "LEGAL NOTICE|LEGAL  NOTICE|2"                  # a line further down, the same
    "\"( commodity), or service\\. +\"|\"\\1\"|17")  # a line shorter than its first half
file(READ "${SOURCE}/RUN/DISCLAIM.cpp" original)
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 pattern)
  list(GET case 1 replacement)
  list(GET case 2 number)
  string(REGEX REPLACE "${pattern}" "${replacement}" source "${original}")
  if(source STREQUAL original)
    message(FATAL_ERROR "No notice line in RUN/DISCLAIM.cpp matches ${pattern}: make the case fit the notice")
  endif()
  math(EXPR index "${index} + 1")
  set(file "${WORK}/notice_width_${index}.cpp")
  file(WRITE "${file}" "${source}")
  # The include path stands for RUN/, so the copy's "../console/..." finds
  # the headers.
  execute_process(COMMAND "${COMPILER}" -std=c++20 -fsyntax-only "-I${SOURCE}/RUN" "${file}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(FIND "${output}" "\n" end)
  string(SUBSTRING "${output}" 0 ${end} first)
  if(status EQUAL 0)
    message(FATAL_ERROR "${file}: the build went on")
  elseif(NOT first MATCHES "a notice line is not 80 columns wide")
    message(FATAL_ERROR "${file}: the compiler's first line does not say the line's width is wrong:\n${output}")
  elseif(NOT output MATCHES "[(']${number} == 0")
    message(FATAL_ERROR "${file}: the compiler's note does not name line ${number}:\n${output}")
  endif()
endforeach()
