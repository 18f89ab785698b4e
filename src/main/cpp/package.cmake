# Packing of the shipped client: the bare client (stripped, see
# _quarn_strip_bare_client) followed by the install archive, a zip whose
# first entry is the server jar, then the server's library jars, then
# "java.version", then "install_base_key". The archive alone is also made as
# install-archive.zip, for the reproducibility check.
#
# The install key names the install base, so it must change whenever any
# byte the client would extract changes, and stay the same otherwise (equal
# builds share one install base). It is the MD5 of one line per archive
# entry, "<entry name> <MD5 of the file>", plus an optional salt that lets the
# tests build a second client with the same payload but another key.
#
# This file has two roles: included from CMakeLists.txt it defines
# quarn_package_client(); run with "cmake -P" it computes a key file.
#
# A "java.version" entry names the oldest Java the server runs on, so that
# the client refuses an older one before starting anything, with a message
# that says what is needed. The client learns the version from the Java
# home's "release" file, a file read; it runs "java -version" only for a Java
# home without one. The server's Launcher keeps its own check for a server
# started some other way.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DKEY_FILE=<out> -DENTRIES=<name=path|...> [-DSALT=<text>] -P this
  # ("|" separates the entries: a ";" would not survive the command line.)
  string(REPLACE "|" ";" _entries "${ENTRIES}")
  set(_lines "")
  foreach(entry ${_entries})
    string(FIND "${entry}" "=" _eq)
    string(SUBSTRING "${entry}" 0 ${_eq} _name)
    math(EXPR _after "${_eq} + 1")
    string(SUBSTRING "${entry}" ${_after} -1 _path)
    file(MD5 "${_path}" _digest)
    string(APPEND _lines "${_name} ${_digest}\n")
  endforeach()
  string(MD5 _key "${_lines}${SALT}")
  # Rewrite only on change, so an unchanged payload relinks nothing.
  set(_old "")
  if(EXISTS "${KEY_FILE}")
    file(READ "${KEY_FILE}" _old)
  endif()
  if(NOT _old STREQUAL "${_key}\n")
    file(WRITE "${KEY_FILE}" "${_key}\n")
  endif()
  return()
endif()

set(QUARN_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE} CACHE INTERNAL
    "the script that computes install keys")

# The oldest Java feature release the server runs on (the server's Launcher
# says the same), packed as the "java.version" entry. CONFIGURE writes the
# file only when its content changes, so a re-run of cmake repacks nothing.
set(QUARN_MINIMUM_JAVA_VERSION 17)
set(QUARN_JAVA_VERSION_FILE ${CMAKE_CURRENT_BINARY_DIR}/java.version CACHE
    INTERNAL "the install data's java.version entry")
file(CONFIGURE OUTPUT ${QUARN_JAVA_VERSION_FILE}
     CONTENT "${QUARN_MINIMUM_JAVA_VERSION}\n")

# Defines the custom target `target` that writes `output`: the bare client
# with the install archive appended, keyed with `salt` (empty for the
# shipped client). The server's jars are known only once server/ has been
# read, so the rule is made at the end of the top-level directory.
function(quarn_package_client target output salt)
  # A deferred call evaluates its arguments late; EVAL fixes them now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
       CALL _quarn_package_client_now [[${target}]] [[${output}]]
       [[${salt}]] client)")
endfunction()

# Defines the custom target `target` that writes `output`: the install
# archive alone, exactly as the shipped client carries it. Two builds of one
# commit must give equal files here (tools/check-reproducible).
function(quarn_package_archive target output)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
       CALL _quarn_package_client_now [[${target}]] [[${output}]] [[]]
       [[]])")
endfunction()

function(_quarn_package_client_now target output salt prefix)
  if(prefix STREQUAL "client")
    _quarn_strip_bare_client(prefix)
    set(prefix_target quarn-bare)
    if(QUARN_STRIP)
      set(prefix_target quarn_stripped)
    endif()
  endif()
  get_filename_component(out_dir ${output} DIRECTORY)
  get_filename_component(out_name ${output} NAME)
  set(key_file ${out_dir}/${out_name}.install_base_key)

  # Entry names are the paths relative to the server's staging directory,
  # as the server jar's manifest Class-Path expects ("lib/<name>.jar").
  set(entries)
  set(files)
  foreach(jar ${QUARN_SERVER_JAR} ${QUARN_SERVER_LIB_JARS})
    file(RELATIVE_PATH name ${QUARN_SERVER_STAGE_DIR} ${jar})
    list(APPEND entries "${name}=${jar}")
    list(APPEND files ${jar})
  endforeach()
  list(APPEND entries "java.version=${QUARN_JAVA_VERSION_FILE}")
  list(APPEND files ${QUARN_JAVA_VERSION_FILE})

  string(REPLACE ";" "|" entries_arg "${entries}")
  set(prefix_arg)
  set(prefix_deps)
  set(what "install archive")
  if(prefix)
    set(prefix_arg --prefix=${prefix})
    set(prefix_deps ${prefix} ${prefix_target})
    set(what "client and install archive")
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CMAKE_COMMAND} -DKEY_FILE=${key_file} "-DENTRIES=${entries_arg}"
            "-DSALT=${salt}" -P ${QUARN_PACKAGE_SCRIPT}
    COMMAND chmod 0644 ${key_file} ${QUARN_JAVA_VERSION_FILE}
    # -0: the jars are zip files already, and deflating them again saved
    # a tenth of their size (0.8 MB) but cost the first run 19 ms of
    # inflating, half of its extraction time.
    COMMAND $<TARGET_FILE:zipper> c -0 ${prefix_arg}
            ${output}.tmp ${entries} install_base_key=${key_file}
    COMMAND ${CMAKE_COMMAND} -E rename ${output}.tmp ${output}
    DEPENDS zipper quarn_server_jar ${files} ${prefix_deps}
            ${QUARN_PACKAGE_SCRIPT}
    COMMENT "Packing ${out_name}: ${what}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# The client that is shipped is stripped before the archive is appended:
# stripping afterwards (strip, install -s, a packager's helper) would cut the
# archive off, so nobody downstream should need to. The debug information
# goes to quarn.debug beside it, found by debuggers through the
# .gnu_debuglink section. Sanitizer and fuzz builds stay unstripped so their
# reports keep symbol names.
function(_quarn_strip_bare_client out_var)
  set(bare $<TARGET_FILE:quarn-bare>)
  if(NOT QUARN_STRIP)
    set(${out_var} ${bare} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(dir ${QUARN_PACKAGED_BINARY} DIRECTORY)
  if(NOT TARGET quarn_stripped)
    add_custom_command(
      OUTPUT ${dir}/quarn-stripped ${dir}/quarn.debug
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${bare} quarn.debug
      COMMAND chmod 0644 quarn.debug
      COMMAND ${CMAKE_STRIP} --strip-all -o quarn-stripped ${bare}
      COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=quarn.debug quarn-stripped
      DEPENDS quarn-bare ${bare}
      WORKING_DIRECTORY ${dir}
      COMMENT "Stripping the client, debug information to quarn.debug"
      VERBATIM)
    add_custom_target(quarn_stripped DEPENDS ${dir}/quarn-stripped)
  endif()
  set(${out_var} ${dir}/quarn-stripped PARENT_SCOPE)
endfunction()

set(QUARN_PACKAGED_BINARY ${CMAKE_CURRENT_BINARY_DIR}/quarn CACHE INTERNAL
    "the shipped client: bare client with the install archive appended")
quarn_package_client(quarn ${QUARN_PACKAGED_BINARY} "")
quarn_package_archive(quarn_install_archive
                      ${CMAKE_CURRENT_BINARY_DIR}/install-archive.zip)
