# Builds the reference server: Java code generated from the protocol file,
# compiled with javac against the system's gRPC and protobuf jars, packed as
# quarn-server.jar, with the library jars it needs at run time copied into
# lib/ beside it. The jar's manifest names them by relative path, so the jar
# runs from any directory that holds it and its lib/ (the install base's
# _embedded_binaries) and never reads the system's jar directory at run time.
#
# For packing the install archive:
#   target   quarn_server_jar
#   files    ${CMAKE_BINARY_DIR}/server/quarn-server.jar and
#            ${CMAKE_BINARY_DIR}/server/lib/*.jar
#   list     ${CMAKE_BINARY_DIR}/server/install-jars.txt: one absolute path a
#            line, the server jar first; each file's archive entry name is its
#            path relative to ${CMAKE_BINARY_DIR}/server ("quarn-server.jar",
#            "lib/grpc-api.jar", ...).
#   cache    QUARN_SERVER_JAR, QUARN_SERVER_LIB_JARS, QUARN_SERVER_STAGE_DIR
#            (set once this file has been read; on a first configure they are
#            not yet set in directories read before server/).

find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
find_program(QUARN_PROTOC protoc REQUIRED)
find_program(QUARN_GRPC_JAVA_PLUGIN grpc_java_plugin REQUIRED)
set(QUARN_JAVA_LIB_DIR /usr/share/java CACHE PATH
    "Directory holding the Debian jars the reference server is built with")

set(_srv_out ${CMAKE_BINARY_DIR}/server)
set(_srv_work ${CMAKE_CURRENT_BINARY_DIR}/java-build)
set(_srv_gen ${_srv_work}/gen)
set(_srv_classes ${_srv_work}/classes)
set(_srv_proto ${PROJECT_SOURCE_DIR}/src/main/protobuf/command_server.proto)
set(_srv_jar ${_srv_out}/quarn-server.jar)

# Jars the server loads at run time (copied into lib/), and the extra ones
# javac needs only to compile it.
set(_srv_runtime_libs
    grpc-api grpc-context grpc-core grpc-netty grpc-protobuf grpc-protobuf-lite
    grpc-stub guava netty-buffer netty-codec netty-codec-http netty-codec-http2
    netty-common netty-handler netty-resolver netty-transport perfmark-api
    protobuf)
set(_srv_compile_only_libs geronimo-annotation-1.3-spec)

function(_srv_find_jar name out)
  set(path ${QUARN_JAVA_LIB_DIR}/${name}.jar)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "reference server: ${path} is missing "
                        "(see tools/install-deps)")
  endif()
  set(${out} ${path} PARENT_SCOPE)
endfunction()

set(_srv_lib_jars)
set(_srv_lib_entries)
set(_srv_compile_cp)
foreach(lib ${_srv_runtime_libs})
  _srv_find_jar(${lib} src)
  list(APPEND _srv_compile_cp ${src})
  set(dst ${_srv_out}/lib/${lib}.jar)
  # A fixed mode: the packer records it in the install archive.
  add_custom_command(OUTPUT ${dst}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${dst}
    COMMAND chmod 0644 ${dst}
    DEPENDS ${src}
    COMMENT "Copying ${lib}.jar for the reference server")
  list(APPEND _srv_lib_jars ${dst})
  list(APPEND _srv_lib_entries lib/${lib}.jar)
endforeach()
foreach(lib ${_srv_compile_only_libs})
  _srv_find_jar(${lib} src)
  list(APPEND _srv_compile_cp ${src})
endforeach()
string(REPLACE ";" ":" _srv_compile_cp_str "${_srv_compile_cp}")

# The manifest: a relative Class-Path, one jar per continuation line (a
# manifest line must stay short; a continuation line starts with a blank,
# and the second blank separates the entries).
list(JOIN _srv_lib_entries "\n  " _srv_cp_lines)
set(_srv_manifest ${_srv_work}/MANIFEST.MF)
file(GENERATE OUTPUT ${_srv_manifest} CONTENT
"Manifest-Version: 1.0
Main-Class: com.quarn.server.Launcher
Class-Path: ${_srv_cp_lines}
")

set(_srv_gen_srcs ${_srv_gen}/com/quarn/server/proto/CommandProtos.java
                  ${_srv_gen}/com/quarn/server/proto/CommandServerGrpc.java)
add_custom_command(OUTPUT ${_srv_gen_srcs}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_srv_gen}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_srv_gen}
  COMMAND ${QUARN_PROTOC} --proto_path=${PROJECT_SOURCE_DIR}
          --java_out=${_srv_gen} --grpc-java_out=${_srv_gen}
          --plugin=protoc-gen-grpc-java=${QUARN_GRPC_JAVA_PLUGIN} ${_srv_proto}
  DEPENDS ${_srv_proto}
  COMMENT "Generating Java code from command_server.proto")

# The entry class is compiled on its own, for old runtimes, so that it can
# refuse them with a clear message.
set(_srv_launcher_src
    ${CMAKE_CURRENT_SOURCE_DIR}/src/main/java/com/quarn/server/Launcher.java)
# Every other source of the server, named from server/.
set(_srv_main_names
    src/main/java/com/oxmar/devtools/build/lib/util/SingleLineFormatter.java
    src/main/java/com/quarn/server/ActivityFile.java
    src/main/java/com/quarn/server/BatchSink.java
    src/main/java/com/quarn/server/BuildInfo.java
    src/main/java/com/quarn/server/Cancellation.java
    src/main/java/com/quarn/server/CleanCommand.java
    src/main/java/com/quarn/server/Command.java
    src/main/java/com/quarn/server/CommandContext.java
    src/main/java/com/quarn/server/CommandRequest.java
    src/main/java/com/quarn/server/CommandRunner.java
    src/main/java/com/quarn/server/CommandService.java
    src/main/java/com/quarn/server/Commands.java
    src/main/java/com/quarn/server/Cookies.java
    src/main/java/com/quarn/server/ExecCommand.java
    src/main/java/com/quarn/server/ExitDelay.java
    src/main/java/com/quarn/server/ExpungePause.java
    src/main/java/com/quarn/server/Fatal.java
    src/main/java/com/quarn/server/FaultCommands.java
    src/main/java/com/quarn/server/HeldOutputBase.java
    src/main/java/com/quarn/server/InfoCommand.java
    src/main/java/com/quarn/server/OpenCalls.java
    src/main/java/com/quarn/server/OutputBaseWatch.java
    src/main/java/com/quarn/server/OutputSink.java
    src/main/java/com/quarn/server/PipeCopier.java
    src/main/java/com/quarn/server/Refusal.java
    src/main/java/com/quarn/server/RunStream.java
    src/main/java/com/quarn/server/ServerFiles.java
    src/main/java/com/quarn/server/ServerMain.java
    src/main/java/com/quarn/server/ServerOptionTable.java
    src/main/java/com/quarn/server/ServerState.java
    src/main/java/com/quarn/server/StartupArgs.java
    src/main/java/com/quarn/server/StartupOptionHelp.java
    src/main/java/com/quarn/server/UsageException.java
    src/main/java/com/quarn/server/WarmUp.java)
list(TRANSFORM _srv_main_names PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/
     OUTPUT_VARIABLE _srv_main_srcs)
set(_srv_classes_stamp ${_srv_work}/classes.stamp)
add_custom_command(OUTPUT ${_srv_classes_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_srv_classes}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_srv_classes}
  COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn -encoding UTF-8 --release 17
          -d ${_srv_classes} -cp ${_srv_compile_cp_str}
          ${_srv_gen_srcs} ${_srv_main_srcs}
  COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn -Xlint:-options -encoding UTF-8
          --release 8 -d ${_srv_classes} ${_srv_launcher_src}
  COMMAND ${CMAKE_COMMAND} -E touch ${_srv_classes_stamp}
  DEPENDS ${_srv_gen_srcs} ${_srv_main_srcs} ${_srv_launcher_src}
  COMMENT "Compiling the reference server")

# Resources beside the classes: the project version, the server's option
# table (below), and the option list of "help startup_options", made from the
# same table as the man page.
set(_srv_resources ${_srv_work}/resources/com/quarn/server)
set(_srv_build_info ${_srv_resources}/build-info.properties)
file(GENERATE OUTPUT ${_srv_build_info} CONTENT "version=${PROJECT_VERSION}\n")
set(_srv_option_table ${PROJECT_SOURCE_DIR}/packaging/startup_options.txt)
set(_srv_option_help ${_srv_resources}/startup_options.txt)
add_custom_command(OUTPUT ${_srv_option_help}
  COMMAND ${CMAKE_COMMAND} -DTABLE=${_srv_option_table} -DMODE=help
          -DOUT=${_srv_option_help}
          -P ${PROJECT_SOURCE_DIR}/packaging/startup_options.cmake
  DEPENDS ${_srv_option_table} ${PROJECT_SOURCE_DIR}/packaging/startup_options.cmake
  COMMENT "Generating the startup option help")

# The table the server parses its own options with, generated from the
# client's option rows by print_startup_flags (packaging/), so that one row
# added to the client is one option the server takes, with the client's
# kind, default and range.
set(_srv_server_options ${_srv_resources}/server_options.txt)
add_custom_command(OUTPUT ${_srv_server_options}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_srv_resources}
  COMMAND $<TARGET_FILE:print_startup_flags> --server_table
          > ${_srv_server_options}
  DEPENDS print_startup_flags
  COMMENT "Generating the server's option table from the client's rows")

# Packed by pack_jar.cmake so that equal sources give an equal jar: sorted
# entries, a fixed date (SOURCE_DATE_EPOCH when set), a fixed mode.
add_custom_command(OUTPUT ${_srv_jar}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_srv_out}
  COMMAND ${CMAKE_COMMAND} -E copy ${_srv_build_info} ${_srv_option_help}
          ${_srv_server_options} ${_srv_classes}/com/quarn/server/
  COMMAND ${CMAKE_COMMAND} -DJAR=${Java_JAR_EXECUTABLE} -DOUT=${_srv_jar}
          -DMANIFEST=${_srv_manifest} -DDIR=${_srv_classes}
          -P ${PROJECT_SOURCE_DIR}/packaging/pack_jar.cmake
  DEPENDS ${_srv_classes_stamp} ${_srv_manifest} ${_srv_build_info}
          ${_srv_option_help} ${_srv_server_options}
          ${PROJECT_SOURCE_DIR}/packaging/pack_jar.cmake
  COMMENT "Packing quarn-server.jar")

set(_srv_list ${_srv_out}/install-jars.txt)
list(JOIN _srv_lib_jars "\n" _srv_list_libs)
file(GENERATE OUTPUT ${_srv_list} CONTENT "${_srv_jar}\n${_srv_list_libs}\n")

add_custom_target(quarn_server_jar ALL DEPENDS ${_srv_jar} ${_srv_lib_jars})

set(QUARN_SERVER_JAR ${_srv_jar} CACHE INTERNAL "the reference server jar")
set(QUARN_SERVER_LIB_JARS ${_srv_lib_jars} CACHE INTERNAL
    "library jars beside the reference server jar, under lib/")
set(QUARN_SERVER_STAGE_DIR ${_srv_out} CACHE INTERNAL
    "directory whose relative paths are the install archive entry names")

if(QUARN_TESTS)
  # The JUnit tests run against the built jar (its manifest also brings the
  # gRPC client classes the tests use).
  enable_testing()
  _srv_find_jar(junit4 _srv_junit)
  _srv_find_jar(hamcrest _srv_hamcrest)
  # The test classes and their helpers, named from server/.
  set(_srv_test_names
      src/test/java/com/quarn/server/ActivityFileTest.java
      src/test/java/com/quarn/server/ArgumentSplitTest.java
      src/test/java/com/quarn/server/CancelTruthTest.java
      src/test/java/com/quarn/server/CleanCommandTest.java
      src/test/java/com/quarn/server/ExecTest.java
      src/test/java/com/quarn/server/FirstCallTimeline.java
      src/test/java/com/quarn/server/LauncherTest.java
      src/test/java/com/quarn/server/LifecycleTest.java
      src/test/java/com/quarn/server/RunStreamTest.java
      src/test/java/com/quarn/server/ServerProcess.java
      src/test/java/com/quarn/server/ServerProtocolTest.java
      src/test/java/com/quarn/server/ShutdownDrainTest.java
      src/test/java/com/quarn/server/StandaloneJarTest.java)
  list(TRANSFORM _srv_test_names PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/
       OUTPUT_VARIABLE _srv_test_srcs)
  set(_srv_test_classes ${_srv_work}/test-classes)
  set(_srv_test_stamp ${_srv_work}/test-classes.stamp)
  set(_srv_test_cp ${_srv_test_classes}:${_srv_jar}:${_srv_junit}:${_srv_hamcrest})
  add_custom_command(OUTPUT ${_srv_test_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_srv_test_classes}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_srv_test_classes}
    COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn -encoding UTF-8 --release 17
            -d ${_srv_test_classes}
            -cp ${_srv_jar}:${_srv_junit}:${_srv_hamcrest}:${_srv_compile_cp_str}
            ${_srv_test_srcs}
    COMMAND ${CMAKE_COMMAND} -E touch ${_srv_test_stamp}
    DEPENDS ${_srv_test_srcs} ${_srv_jar}
    COMMENT "Compiling the reference server's tests")
  add_custom_target(quarn_server_tests ALL DEPENDS ${_srv_test_stamp})
  # The jar and its libraries are outputs of quarn_server_jar's commands;
  # depending on that target (not on the files alone) keeps a parallel build
  # from running those commands twice at once.
  add_dependencies(quarn_server_tests quarn_server_jar)

  set(_srv_test_env QUARN_SERVER_JAR=${_srv_jar}
                    QUARN_JAVA=${Java_JAVA_EXECUTABLE})
  # Every *Test.java is one JUnit class; StandaloneJarTest is the smoke test
  # of the jar copied away from the build tree and runs on its own.
  set(_srv_junit_classes)
  foreach(src ${_srv_test_srcs})
    if(src MATCHES "/src/test/java/(.*Test)\\.java$")
      string(REPLACE "/" "." cls ${CMAKE_MATCH_1})
      if(NOT cls MATCHES "StandaloneJarTest$")
        list(APPEND _srv_junit_classes ${cls})
      endif()
    endif()
  endforeach()
  add_test(NAME quarn_server_junit
    COMMAND ${Java_JAVA_EXECUTABLE} -cp ${_srv_test_cp}
            org.junit.runner.JUnitCore ${_srv_junit_classes})
  add_test(NAME quarn_server_smoke
    COMMAND ${Java_JAVA_EXECUTABLE} -cp ${_srv_test_cp}
            org.junit.runner.JUnitCore com.quarn.server.StandaloneJarTest)
  set_tests_properties(quarn_server_junit quarn_server_smoke PROPERTIES
    ENVIRONMENT "${_srv_test_env}" TIMEOUT 300)
endif()
