# changelog_date(changelog out): the date of the changelog's latest entry,
# its " -- name <mail>  Tue, 22 Dec 2026 12:00:00 +0000" line, in seconds
# since 1970 (as SOURCE_DATE_EPOCH gives it).
function(changelog_date changelog out)
  file(STRINGS "${changelog}" lines REGEX "^ -- ")
  list(GET lines 0 line)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT line MATCHES "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "${changelog}: no date in \"${line}\"")
  endif()
  set(day ${CMAKE_MATCH_1})
  list(FIND months ${CMAKE_MATCH_2} month)  # 0 for January
  set(year ${CMAKE_MATCH_3})
  # Days since 1970-01-01 of a civil date, the year counted from March so
  # that the leap day comes last.
  if(month LESS 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR march_month "(${month} + 10) % 12")
  math(EXPR day_of_year "(153 * ${march_month} + 2) / 5 + ${day} - 1")
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR days "${era} * 146097 + ${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year} - 719468")
  math(EXPR local "${days} * 86400 + ${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  math(EXPR ahead_of_utc "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
  math(EXPR seconds "${local} - ${ahead_of_utc}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()
