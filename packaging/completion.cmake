# Writes the completion of quarn for bash, zsh and fish from one set of
# facts, so the three shells offer the same words:
#   cmake -DTABLE=<startup_options.txt> -DFLAGS=<print_startup_flags>
#         -DJAVA=<java> -DSERVER_JAR=<quarn-server.jar> -DSCRATCH=<dir>
#         -DBASH_TEMPLATE=<in> -DBASH_OUT=<file>
#         -DZSH_TEMPLATE=<in> -DZSH_OUT=<file>
#         -DFISH_TEMPLATE=<in> -DFISH_OUT=<file>
#         -P completion.cmake
# The startup options, and what kind of value each takes, come from the
# option table the man page and the server's help are made from; the
# client's own registry (the program print_startup_flags) must agree with
# it. The commands, each command's own options, the help topics and the
# info keys are read from the help output of the built server, run in batch
# mode in a scratch output base. No list here is kept by hand.

function(_run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _result
                  OUTPUT_VARIABLE _output ERROR_VARIABLE _error)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${_result}): ${_error}")
  endif()
  set(${out} "${_output}" PARENT_SCOPE)
endfunction()

# ---- the startup options, from the table ----
# The first field of a line is the form: "--[no]name", "--name",
# "--name=<value>". A value "<directory>" or "<file>" completes paths, one
# of the form "<a|b|c>" completes those words.
file(STRINGS "${TABLE}" _rows)
set(_forms)
set(_directory_options)
set(_file_options)
set(_option_values)
foreach(_row IN LISTS _rows)
  if(_row STREQUAL "" OR _row MATCHES "^#")
    continue()
  endif()
  string(REGEX REPLACE "\t.*" "" _form "${_row}")
  if(_form MATCHES "^--\\[no\\]([a-z0-9_]+)$")
    list(APPEND _forms "--${CMAKE_MATCH_1}" "--no${CMAKE_MATCH_1}")
  elseif(_form MATCHES "^--([a-z0-9_]+)$")
    list(APPEND _forms "--${CMAKE_MATCH_1}")
  elseif(_form MATCHES "^--([a-z0-9_]+)=(.*)$")
    set(_name "--${CMAKE_MATCH_1}")
    set(_value "${CMAKE_MATCH_2}")
    list(APPEND _forms "${_name}=")
    if(_value STREQUAL "<directory>")
      list(APPEND _directory_options "${_name}")
    elseif(_value STREQUAL "<file>")
      list(APPEND _file_options "${_name}")
    elseif(_value MATCHES "^<([a-z0-9_]+(\\|[a-z0-9_]+)+)>$")
      list(APPEND _option_values "${_name}=${CMAKE_MATCH_1}")
    elseif(_value MATCHES "^[a-z0-9_]+$")
      # A form with one fixed value ("--list_servers=json") completes it.
      list(APPEND _option_values "${_name}=${_value}")
    endif()
  else()
    message(FATAL_ERROR "${TABLE}: cannot read the form '${_form}'")
  endif()
endforeach()
list(SORT _forms)
list(REMOVE_DUPLICATES _forms)

# Every option the client's registry accepts must be in the table; a
# missing one means the table has fallen behind the client. Compared by
# name: which of "--name" and "--noname" a user is offered is the table's
# to say.
set(_table_names)
foreach(_form IN LISTS _forms)
  string(REGEX REPLACE "^--(no)?([a-z0-9_]+)=?$" "\\2" _name "${_form}")
  string(REGEX REPLACE "^--([a-z0-9_]+)=?$" "\\1" _full "${_form}")
  list(APPEND _table_names "${_name}" "${_full}")
endforeach()
_run(_registry "${FLAGS}")
string(STRIP "${_registry}" _registry)
string(REPLACE "\n" ";" _registry "${_registry}")
foreach(_accepted IN LISTS _registry)
  string(REGEX REPLACE "^--([a-z0-9_]+)(=.*)?$" "\\1" _full "${_accepted}")
  string(REGEX REPLACE "^--(no)?([a-z0-9_]+)(=.*)?$" "\\2" _name
                       "${_accepted}")
  list(FIND _table_names "${_full}" _found_full)
  list(FIND _table_names "${_name}" _found_name)
  if(_found_full LESS 0 AND _found_name LESS 0)
    message(FATAL_ERROR "the client accepts ${_accepted}, but ${TABLE} "
                        "has no line for it")
  endif()
endforeach()

# ---- the commands, from the server's help ----
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(_server "${JAVA}" -jar "${SERVER_JAR}" --batch "--output_base=${SCRATCH}")
_run(_overview ${_server} help)

# "  <name>  <summary>" lines under "Available commands:".
string(REGEX REPLACE ".*Available commands:\n" "" _list "${_overview}")
string(REGEX REPLACE "\n\n.*" "" _list "${_list}")
string(REGEX MATCHALL "(^|\n)  [a-z0-9_]+" _names "${_list}")
set(_commands)
foreach(_name IN LISTS _names)
  string(STRIP "${_name}" _name)
  list(APPEND _commands "${_name}")
endforeach()
if(NOT _commands)
  message(FATAL_ERROR "no commands in the server's help:\n${_overview}")
endif()

# Each command's options: the "--name" words of its usage line
# ("Usage: quarn clean [--expunge]"); exec's "--" counts as one.
set(_command_options)
set(_info_keys "")
foreach(_command IN LISTS _commands)
  _run(_help ${_server} help ${_command})
  if(NOT _help MATCHES "Usage: quarn ${_command}([^\n]*)")
    message(FATAL_ERROR "no usage line in the help of ${_command}:\n${_help}")
  endif()
  string(REGEX MATCHALL "(^| |\\[)--[a-z0-9_]*" _options "${CMAKE_MATCH_1}")
  set(_words)
  foreach(_option IN LISTS _options)
    string(REGEX REPLACE "^[ [](.*)" "\\1" _option "${_option}")
    list(APPEND _words "${_option}")
  endforeach()
  if(_words)
    list(JOIN _words "|" _words)
    list(APPEND _command_options "${_command}=${_words}")
  endif()
  if(_command STREQUAL "info")
    # "Keys: a, b, c." in the help of info.
    string(REPLACE "\n" " " _help "${_help}")
    if(NOT _help MATCHES "Keys: ([a-z0-9_, ]+)\\.")
      message(FATAL_ERROR "no keys in the server's help of info:\n${_help}")
    endif()
    string(REPLACE "," "" _info_keys "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")

set(QUARN_HELP_TOPICS ${_commands} startup_options)
list(JOIN _forms " " QUARN_STARTUP_FORMS)
list(JOIN _directory_options " " QUARN_DIRECTORY_OPTIONS)
list(JOIN _file_options " " QUARN_FILE_OPTIONS)
list(JOIN _option_values " " QUARN_OPTION_VALUES)
list(JOIN _commands " " QUARN_COMMANDS)
list(JOIN _command_options " " QUARN_COMMAND_OPTIONS)
list(JOIN QUARN_HELP_TOPICS " " QUARN_HELP_TOPICS)
set(QUARN_INFO_KEYS "${_info_keys}")

configure_file("${BASH_TEMPLATE}" "${BASH_OUT}" @ONLY)
configure_file("${ZSH_TEMPLATE}" "${ZSH_OUT}" @ONLY)
configure_file("${FISH_TEMPLATE}" "${FISH_OUT}" @ONLY)
