# Reads the release from the top entry of packaging/changelog, so the
# package's version, the package's date and the man page's date come from
# one file that a release edits, never from the clock of the build:
#   quarn_read_changelog(<changelog> <prefix>)
# sets <prefix>_VERSION ("0.1.0"), <prefix>_DATE (the entry's RFC 2822 date),
# <prefix>_DAY ("2026-12-21", for the man page) and <prefix>_EPOCH (seconds
# since 1970, for SOURCE_DATE_EPOCH).
function(quarn_read_changelog changelog prefix)
  file(STRINGS "${changelog}" _lines LIMIT_COUNT 200)
  list(GET _lines 0 _head)
  if(NOT _head MATCHES "^quarn \\(([^)]+)\\) [a-z-]+; urgency=[a-z]+$")
    message(FATAL_ERROR "${changelog}: the first line is not an entry "
                        "header: ${_head}")
  endif()
  set(_version "${CMAKE_MATCH_1}")
  set(_date "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^ -- [^<]+<[^>]+>  (([A-Z][a-z][a-z]), ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) [0-9:]+ [+-][0-9][0-9][0-9][0-9])$")
      set(_date "${CMAKE_MATCH_1}")
      set(_mday "${CMAKE_MATCH_3}")
      set(_month "${CMAKE_MATCH_4}")
      set(_year "${CMAKE_MATCH_5}")
      break()
    endif()
  endforeach()
  if(_date STREQUAL "")
    message(FATAL_ERROR "${changelog}: the top entry has no trailer line "
                        "\" -- name <address>  <RFC 2822 date>\"")
  endif()
  set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND _months "${_month}" _index)
  if(_index LESS 0)
    message(FATAL_ERROR "${changelog}: unknown month in ${_date}")
  endif()
  math(EXPR _index "${_index} + 1")
  string(LENGTH "${_mday}" _mday_length)
  if(_mday_length EQUAL 1)
    set(_mday "0${_mday}")
  endif()
  if(_index LESS 10)
    set(_index "0${_index}")
  endif()
  execute_process(COMMAND date -u -d "${_date}" +%s
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _result EQUAL 0 OR NOT _epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${changelog}: cannot read the date ${_date}")
  endif()
  set(${prefix}_VERSION "${_version}" PARENT_SCOPE)
  set(${prefix}_DATE "${_date}" PARENT_SCOPE)
  set(${prefix}_DAY "${_year}-${_index}-${_mday}" PARENT_SCOPE)
  set(${prefix}_EPOCH "${_epoch}" PARENT_SCOPE)
endfunction()
