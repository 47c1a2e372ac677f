# What the .deb needs beyond cpack itself: `file`, by which CPack finds the
# programs to look at, and dpkg-shlibdeps (dpkg-dev), which writes their
# Depends:. Without the second CPack would still write a .deb, one that
# declares nothing it needs; so a missing one stops here, and the message
# says where to get it. Read at configure time and again by cpack.
set(without "")
if(PROJECT_NAME)  # configuring, not packaging
  set(without ", or configure with -DRDISCLM_PACKAGE=OFF to build without making packages")
endif()
foreach(tool IN ITEMS "file;file" "dpkg-shlibdeps;dpkg-dev")
  list(GET tool 0 program)
  list(GET tool 1 package)
  find_program(RDISCLM_PACKAGE_TOOL_${program} ${program})
  if(NOT RDISCLM_PACKAGE_TOOL_${program})
    message(FATAL_ERROR "${program} is not installed, and the .deb cannot be made without it: "
            "install the package ${package} (see README.md)${without}")
  endif()
endforeach()
