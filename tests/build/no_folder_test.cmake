# Fails if PROGRAM holds the path of the folder SOURCE or BUILD, anywhere in
# its bytes (the debug information included): the folder itself, or a path
# under it, where a path begins (not /src inside another path such as
# winpthreads/src/rwlock.c, which a library linked in may name).
foreach(folder IN ITEMS "${SOURCE}" "${BUILD}")
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" folder_re "${folder}")
  file(STRINGS "${PROGRAM}" found REGEX "(^|[^-A-Za-z0-9._~+/])${folder_re}(/|$|[^-A-Za-z0-9._~+])")
  if(found)
    list(GET found 0 first)
    message(FATAL_ERROR "${PROGRAM} names the folder ${folder}, e.g. in \"${first}\"")
  endif()
endforeach()
