# Fails if PROGRAM holds the path of the folder SOURCE or BUILD, anywhere in
# its bytes (the debug information included).
foreach(folder IN ITEMS "${SOURCE}" "${BUILD}")
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" folder_re "${folder}")
  file(STRINGS "${PROGRAM}" found REGEX "${folder_re}")
  if(found)
    list(GET found 0 first)
    message(FATAL_ERROR "${PROGRAM} names the folder ${folder}, e.g. in \"${first}\"")
  endif()
endforeach()
