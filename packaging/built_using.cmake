# Run by cpack after it has made the Debian package (CPACK_POST_BUILD_SCRIPTS):
# adds the Built-Using field, which CPack cannot write itself. The field names
# the Debian source packages, with their exact versions, whose code the
# package carries: the static archives linked into the client and the jars
# packed into its install data. They are looked up now, from the files the
# build used (CPACK_QUARN_EMBEDDED_FILES, one path a line), through
# dpkg-query, so the field says what this package was really built from.

function(_quarn_fail message)
  message(FATAL_ERROR "Built-Using: ${message}")
endfunction()

# The "source (= version)" of the Debian package that owns `path`.
function(_quarn_source_of path out)
  execute_process(COMMAND dpkg-query -S "${path}"
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _owner
                  ERROR_VARIABLE _error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _result EQUAL 0)
    _quarn_fail("no Debian package owns ${path}: ${_error}")
  endif()
  # "libgrpc-dev:amd64: /usr/lib/.../libgrpc.a"; only the first owner.
  string(REGEX REPLACE "\n.*" "" _owner "${_owner}")
  string(REGEX REPLACE ": /.*" "" _package "${_owner}")
  execute_process(
    COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})"
            "${_package}"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _source ERROR_VARIABLE _error)
  if(NOT _result EQUAL 0 OR NOT _source MATCHES "^[a-z0-9][a-z0-9+.-]+ \\(= [^)]+\\)$")
    _quarn_fail("no source version for ${_package}: ${_error}")
  endif()
  set(${out} "${_source}" PARENT_SCOPE)
endfunction()

if(NOT CPACK_QUARN_EMBEDDED_FILES OR NOT EXISTS "${CPACK_QUARN_EMBEDDED_FILES}")
  _quarn_fail("the list of embedded files is missing")
endif()
file(STRINGS "${CPACK_QUARN_EMBEDDED_FILES}" _files)
set(_sources)
foreach(_file IN LISTS _files)
  # A jar in /usr/share/java is a link to a versioned file; either is owned,
  # but the link is what the build named.
  _quarn_source_of("${_file}" _source)
  list(APPEND _sources "${_source}")
endforeach()
list(REMOVE_DUPLICATES _sources)
list(SORT _sources)
list(JOIN _sources ", " _built_using)

foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_tree "${_deb}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND dpkg-deb -R "${_deb}" "${_tree}"
                  RESULT_VARIABLE _result ERROR_VARIABLE _error)
  if(NOT _result EQUAL 0)
    _quarn_fail("cannot unpack ${_deb}: ${_error}")
  endif()
  file(READ "${_tree}/DEBIAN/control" _control)
  if(_control MATCHES "\nBuilt-Using:")
    _quarn_fail("${_deb} already has a Built-Using field")
  endif()
  # A field ends at the next line that does not start with a blank, so the
  # new one can follow whatever came last.
  string(STRIP "${_control}" _control)
  file(WRITE "${_tree}/DEBIAN/control"
       "${_control}\nBuilt-Using: ${_built_using}\n")
  # The archive's member times: the release's, not the clock's.
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_QUARN_SOURCE_DATE_EPOCH)
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_QUARN_SOURCE_DATE_EPOCH}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${_tree}" "${_deb}"
                  RESULT_VARIABLE _result OUTPUT_QUIET ERROR_VARIABLE _error)
  file(REMOVE_RECURSE "${_tree}")
  if(NOT _result EQUAL 0)
    _quarn_fail("cannot repack ${_deb}: ${_error}")
  endif()
endforeach()
