# A .deb cross-built for another Linux is labelled with the target's Debian
# architecture (left to itself, CPack asks dpkg for the build machine's), and
# dpkg-shlibdeps is shown the cross C library, so that Depends names the
# target's packages and not the build machine's.
#
# The architecture comes from the processor the toolchain names, as
# toolchains spell it; where one name covers two Debian architectures, the
# compiler's own ABI decides: on 32-bit ARM, armhf passes floating-point
# values in VFP registers and armel does not, whatever the processor is
# called. Only the .deb needs the architecture: where none is known, the
# build configures without packaging (RDISCLM_PACKAGE off) and cpack makes
# the .tar.gz alone; the .deb asked for stops with the reason.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
  # debian_abi(<variable> <condition>): whether the compiler's predefined
  # macros meet <condition> (a preprocessor expression).
  function(debian_abi variable condition)
    check_cxx_source_compiles("#if !(${condition})\n#error\n#endif\nint main() {}" ${variable})
    set(${variable} "${${variable}}" PARENT_SCOPE)
  endfunction()
  set(little_endian_64 "__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__LP64__)")
  set(architecture "")
  if(processor MATCHES "^(x86_64|amd64|x64)$")
    set(architecture amd64)
  elseif(processor MATCHES "^(i[3-6]86|x86)$")
    set(architecture i386)
  elseif(processor MATCHES "^(aarch64|arm64)$")
    set(architecture arm64)
  elseif(processor MATCHES "^arm")  # arm, armv6, armv7, armv7l, armv7-a, armv8l, armhf, armel...
    debian_abi(RDISCLM_ARM_HARD_FLOAT "defined(__ARM_PCS_VFP)")
    if(RDISCLM_ARM_HARD_FLOAT)
      set(architecture armhf)
    else()
      set(architecture armel)
    endif()
  elseif(processor MATCHES "^mips64")  # mips64, mips64el, mips64r2el...: Debian's is little-endian, n64
    debian_abi(RDISCLM_MIPS64EL "${little_endian_64}")
    if(RDISCLM_MIPS64EL)
      set(architecture mips64el)
    endif()
  elseif(processor MATCHES "^(ppc64|powerpc64)")  # ppc64le, powerpc64le, ppc64el...: little-endian
    debian_abi(RDISCLM_PPC64EL "${little_endian_64}")
    if(RDISCLM_PPC64EL)
      set(architecture ppc64el)
    endif()
  elseif(processor STREQUAL "riscv64")
    set(architecture riscv64)
  elseif(processor STREQUAL "s390x")
    set(architecture s390x)
  endif()

  if(architecture)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${architecture})
  else()
    string(CONCAT no_architecture "No Debian architecture is known for the processor ${CMAKE_SYSTEM_PROCESSOR} "
           "and this compiler's ABI: name it in CPACK_DEBIAN_PACKAGE_ARCHITECTURE to make the .deb")
    if(RDISCLM_PACKAGE)
      message(FATAL_ERROR "${no_architecture}, or build without it (-DRDISCLM_PACKAGE=OFF)")
    endif()
    message(STATUS "${no_architecture}; cpack makes the .tar.gz alone")
    list(REMOVE_ITEM CPACK_GENERATOR DEB)
    set(CPACK_RDISCLM_NO_DEBIAN_ARCHITECTURE "${no_architecture}")  # read by cmake/cpack_project.cmake
  endif()
endif()

# The cross C library's folders, each of them: the dynamic loader is not
# always beside libc.so.6 (mips64el keeps ld.so.1 in lib64, libc in lib).
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
  foreach(library IN ITEMS libc.so.6 libstdc++.so.6 libgcc_s.so.1)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(IS_ABSOLUTE "${path}")  # else the compiler does not know it
      get_filename_component(directory "${path}" DIRECTORY)
      get_filename_component(directory "${directory}" REALPATH)
      list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${directory}")
      get_filename_component(name "${directory}" NAME)
      if(library STREQUAL "libc.so.6" AND name MATCHES "^lib")  # <root>/lib, not /usr/lib/<triplet>
        get_filename_component(root "${directory}" DIRECTORY)
        file(GLOB libc_folders LIST_DIRECTORIES true "${root}/lib*")
        foreach(folder IN LISTS libc_folders)
          if(IS_DIRECTORY "${folder}")
            list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${folder}")
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
endif()
