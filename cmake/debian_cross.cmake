# A .deb cross-built for another Linux is labelled with the target's Debian
# architecture (left to itself, CPack asks dpkg for the build machine's), and
# dpkg-shlibdeps is shown the cross compiler's libraries, so that Depends
# names the target's packages and not the build machine's.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(debian_architectures x86_64=amd64 amd64=amd64 i386=i386 i486=i386 i586=i386 i686=i386 x86=i386
      aarch64=arm64 arm64=arm64 armv7l=armhf armv7-a=armhf ppc64le=ppc64el s390x=s390x riscv64=riscv64
      mips64el=mips64el)
  list(FILTER debian_architectures INCLUDE REGEX "^${CMAKE_SYSTEM_PROCESSOR}=")
  if(NOT debian_architectures)
    message(FATAL_ERROR "No Debian architecture is known for the processor ${CMAKE_SYSTEM_PROCESSOR}: "
                        "name it in CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
  string(REGEX REPLACE ".*=" "" CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${debian_architectures}")
endif()
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
  foreach(library IN ITEMS libc.so.6 libstdc++.so.6 libgcc_s.so.1)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(IS_ABSOLUTE "${path}")  # else the compiler does not know it
      get_filename_component(directory "${path}" DIRECTORY)
      get_filename_component(directory "${directory}" REALPATH)
      list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${directory}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
endif()
