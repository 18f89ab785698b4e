# Packs a jar that depends only on its inputs, so that equal sources give an
# equal server jar and hence an equal install key (a new key restarts every
# user's server and leaves another install base behind):
#   cmake -DJAR=<jar tool> -DOUT=<jar> -DMANIFEST=<file> -DDIR=<classes>
#         [-DDATE=<ISO-8601 time>] -P pack_jar.cmake
# The entries are given in sorted order (not in the file system's listing
# order), every entry carries DATE (the jar tool otherwise stamps the build
# time), and the jar file gets mode 0644 whatever the umask, because the
# packer records each file's mode in the install archive.
# DATE defaults to SOURCE_DATE_EPOCH when that is set, else to a fixed date.

if(NOT DATE)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
  else()
    set(DATE "2020-01-01T00:00:00Z")
  endif()
endif()

# The entries are what javac wrote, nested and anonymous classes included
# (73 class files from 31 sources), so they are listed from the directory at
# pack time: this is a build output, not a source list.
file(GLOB_RECURSE _files RELATIVE "${DIR}" "${DIR}/*")
list(SORT _files)
file(REMOVE "${OUT}")
execute_process(
  COMMAND "${JAR}" --create --file "${OUT}" --manifest "${MANIFEST}"
          --date=${DATE} ${_files}
  WORKING_DIRECTORY "${DIR}"
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "jar failed (${_result}) for ${OUT}")
endif()
file(CHMOD "${OUT}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
