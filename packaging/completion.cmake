# Writes the bash completion of quarn from its template:
#   cmake -DTEMPLATE=<quarn.bash.in> -DOUT=<file> -DFLAGS=<print_startup_flags>
#         -DJAVA=<java> -DSERVER_JAR=<quarn-server.jar> -DSCRATCH=<dir>
#         -P completion.cmake
# The startup options are what the client's registry accepts (the program
# print_startup_flags); the commands, the help topics and the info keys are
# read from the help output of the built server, run in batch mode in a
# scratch output base, so no list here is kept by hand.

function(_run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _result
                  OUTPUT_VARIABLE _output ERROR_VARIABLE _error)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${_result}): ${_error}")
  endif()
  set(${out} "${_output}" PARENT_SCOPE)
endfunction()

_run(_forms "${FLAGS}")
string(STRIP "${_forms}" _forms)
string(REPLACE "\n" " " QUARN_STARTUP_FORMS "${_forms}")

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(_server "${JAVA}" -jar "${SERVER_JAR}" --batch "--output_base=${SCRATCH}")
_run(_overview ${_server} help)
_run(_info_help ${_server} help info)
file(REMOVE_RECURSE "${SCRATCH}")

# "  <name>  <summary>" lines under "Available commands:".
string(REGEX REPLACE ".*Available commands:\n" "" _list "${_overview}")
string(REGEX REPLACE "\n\n.*" "" _list "${_list}")
string(REGEX MATCHALL "(^|\n)  [a-z0-9_]+" _names "${_list}")
set(QUARN_COMMANDS "")
foreach(name IN LISTS _names)
  string(STRIP "${name}" name)
  list(APPEND QUARN_COMMANDS "${name}")
endforeach()
if(NOT QUARN_COMMANDS)
  message(FATAL_ERROR "no commands in the server's help:\n${_overview}")
endif()
set(QUARN_HELP_TOPICS ${QUARN_COMMANDS} startup_options)
list(JOIN QUARN_COMMANDS " " QUARN_COMMANDS)
list(JOIN QUARN_HELP_TOPICS " " QUARN_HELP_TOPICS)

# "Keys: a, b, c." in the help of info.
string(REPLACE "\n" " " _info_help "${_info_help}")
if(NOT _info_help MATCHES "Keys: ([a-z0-9_, ]+)\\.")
  message(FATAL_ERROR "no keys in the server's help of info:\n${_info_help}")
endif()
string(REPLACE "," "" QUARN_INFO_KEYS "${CMAKE_MATCH_1}")

configure_file("${TEMPLATE}" "${OUT}" @ONLY)
