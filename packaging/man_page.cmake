# Fills the man page template:
#   cmake -DIN=<quarn.1.in> -DOUT=<quarn.1> -DOPTIONS=<roff of the options>
#         -DPROJECT_VERSION=<v> -DQUARN_RELEASE_DAY=<yyyy-mm-dd>
#         -DQUARN_MINIMUM_JAVA=<n>
#         [-DJAVA=<java> -DSERVER_JAR=<jar> -DSCRATCH=<dir>]
#         -P man_page.cmake
# The COMMANDS section is the command list of the built server's own help,
# run in batch mode in a scratch output base; without a server jar it says
# where to look instead.

file(READ "${OPTIONS}" QUARN_STARTUP_OPTIONS_ROFF)
string(STRIP "${QUARN_STARTUP_OPTIONS_ROFF}" QUARN_STARTUP_OPTIONS_ROFF)

# A semicolon is plain text to roff; "\;" would be an unknown escape.
string(ASCII 59 _semicolon)
function(_roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "@SEMICOLON@" "${_semicolon}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(QUARN_COMMANDS_ROFF "Run\n.B quarn help\nfor the list of commands.")
if(SERVER_JAR AND EXISTS "${SERVER_JAR}")
  file(REMOVE_RECURSE "${SCRATCH}")
  file(MAKE_DIRECTORY "${SCRATCH}")
  execute_process(
    COMMAND "${JAVA}" -jar "${SERVER_JAR}" --batch "--output_base=${SCRATCH}"
            help
    RESULT_VARIABLE _result OUTPUT_VARIABLE _overview ERROR_VARIABLE _error)
  file(REMOVE_RECURSE "${SCRATCH}")
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "the server's help failed (${_result}): ${_error}")
  endif()
  # "  <name>  <summary>" lines under "Available commands:".
  string(REGEX REPLACE ".*Available commands:\n" "" _list "${_overview}")
  string(REGEX REPLACE "\n\n.*" "" _list "${_list}")
  # A ";" would split the list; it comes back in _roff_escape.
  string(REPLACE ";" "@SEMICOLON@" _list "${_list}")
  string(REPLACE "\n" ";" _lines "${_list}")
  set(QUARN_COMMANDS_ROFF "")
  foreach(line IN LISTS _lines)
    if(line MATCHES "^  ([a-z0-9_]+) +(.*)$")
      _roff_escape("${CMAKE_MATCH_2}" _summary)
      string(APPEND QUARN_COMMANDS_ROFF ".TP\n.B ${CMAKE_MATCH_1}\n${_summary}\n")
    endif()
  endforeach()
  if(QUARN_COMMANDS_ROFF STREQUAL "")
    message(FATAL_ERROR "no commands in the server's help:\n${_overview}")
  endif()
  string(STRIP "${QUARN_COMMANDS_ROFF}" QUARN_COMMANDS_ROFF)
endif()

if(NOT QUARN_RELEASE_DAY MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "QUARN_RELEASE_DAY is not a date: '${QUARN_RELEASE_DAY}'")
endif()
configure_file("${IN}" "${OUT}" @ONLY)
