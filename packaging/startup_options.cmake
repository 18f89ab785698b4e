# Turns packaging/startup_options.txt into the two texts that show the
# startup options to a user, so the server's help and the man page cannot
# tell different stories:
#   cmake -DTABLE=<table> -DMODE=help -DOUT=<file> -P startup_options.cmake
#       the option list of "help startup_options" (a resource of the
#       reference server's jar)
#   cmake -DTABLE=<table> -DMODE=man -DOUT=<file> -P startup_options.cmake
#       the same list as roff paragraphs for the man page
# The output is rewritten only when it changes, so an unchanged table
# repacks nothing.

file(READ "${TABLE}" _text)
if(_text MATCHES ";")
  message(FATAL_ERROR "${TABLE}: semicolons are not allowed")
endif()
string(REPLACE "\n" ";" _lines "${_text}")

# Roff treats a leading "." or "'" as a request and "\" as an escape.
function(_roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Breaks `text` into lines of at most 78 columns, the first one after
# `first_indent` and the others after `indent`, so that the help fits an
# 80-column terminal.
function(_wrap text first_indent indent out)
  string(REPLACE " " ";" _words "${text}")
  set(_wrapped "")
  set(_line "")
  set(_prefix "${first_indent}")
  foreach(word IN LISTS _words)
    string(LENGTH "${_prefix}${_line} ${word}" _next)
    if(NOT _line STREQUAL "" AND _next GREATER 78)
      string(APPEND _wrapped "${_prefix}${_line}\n")
      set(_prefix "${indent}")
      set(_line "${word}")
    elseif(_line STREQUAL "")
      set(_line "${word}")
    else()
      string(APPEND _line " ${word}")
    endif()
  endforeach()
  string(APPEND _wrapped "${_prefix}${_line}\n")
  set(${out} "${_wrapped}" PARENT_SCOPE)
endfunction()

set(_result "")
foreach(line IN LISTS _lines)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REPLACE "\t" ";" _fields "${line}")
  list(LENGTH _fields _count)
  if(NOT _count EQUAL 3)
    message(FATAL_ERROR "${TABLE}: not three tab-separated fields: ${line}")
  endif()
  list(GET _fields 0 _form)
  list(GET _fields 1 _default)
  list(GET _fields 2 _description)
  if(MODE STREQUAL "help")
    _wrap("${_form} (default: ${_default})" "  " "      " _heading)
    _wrap("${_description}" "      " "      " _description)
    string(APPEND _result "${_heading}${_description}")
  elseif(MODE STREQUAL "man")
    _roff_escape("${_form}" _form)
    _roff_escape("${_default}" _default)
    _roff_escape("${_description}" _description)
    string(APPEND _result
           ".TP\n.B ${_form}\n${_description}\nDefault: ${_default}.\n")
  else()
    message(FATAL_ERROR "MODE must be help or man, not '${MODE}'")
  endif()
endforeach()

set(_old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
endif()
if(NOT _old STREQUAL _result)
  file(WRITE "${OUT}" "${_result}")
endif()
