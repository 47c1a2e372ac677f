# Run by cpack once it has made the .deb: CPack writes the package's own
# members (debian-binary, control.tar.gz, data.tar.gz) as files, under the
# umask, and the ar archive keeps their modes. Each member's mode is set
# here to 0644, as dpkg-deb writes it, so that the package is the same bytes
# under any umask. The archive is a "!<arch>\n" and then, for each member, a
# header of 60 characters (the mode, in octal, 8 of them from the 40th)
# followed by the member, padded to an even length.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)  # cpack runs the script under none
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  set(offset 8)
  while(offset LESS size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT mode MATCHES "^100[0-7][0-7][0-7]  $" OR NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at ${offset}")
    endif()
    if(NOT mode STREQUAL "100644  ")
      math(EXPR mode_offset "${offset} + 40")
      execute_process(COMMAND printf "100644  "
                      COMMAND dd "of=${package}" bs=1 seek=${mode_offset} conv=notrunc status=none
                      RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "${package}: the mode of the member at ${offset} could not be set (dd: ${result})")
      endif()
    endif()
    math(EXPR offset "${offset} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()
cmake_policy(POP)
