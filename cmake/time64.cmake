# The clock is read as a time_t of 64 bits on every POSIX system: with one
# of 32 bits, every reading after 2038-01-19 03:14:07 UTC fails. 32-bit
# Linux has it only when asked for (and then with 64-bit file offsets too);
# it is asked for here for every file of the build, the test programs and
# GoogleTest included, so that no two of them disagree on the type.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
  set(CMAKE_REQUIRED_DEFINITIONS -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64)
endif()
if(NOT WIN32)
  include(CheckTypeSize)
  set(CMAKE_EXTRA_INCLUDE_FILES time.h)
  check_type_size(time_t RDISCLM_SIZEOF_TIME_T LANGUAGE CXX)
  unset(CMAKE_EXTRA_INCLUDE_FILES)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(NOT RDISCLM_SIZEOF_TIME_T EQUAL 8)
    message(FATAL_ERROR "time_t has ${RDISCLM_SIZEOF_TIME_T} bytes on this system, not 8: "
                        "the program could not read the clock after 2038")
  endif()
endif()
