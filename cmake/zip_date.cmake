# Read by cpack before it makes the .zip: its files are dated by
# SOURCE_DATE_EPOCH, by default the date of the changelog's latest entry,
# which is the same in a git checkout and in the source package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_RDISCLM_CHANGELOG}" -STimestamp
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
# A zip member's DOS date is a time of day without a zone, which the archive
# writer takes in the local one: the zone of whoever makes the .zip would be
# in it. UTC, the zone of its other time stamp, for all.
set(ENV{TZ} UTC)
