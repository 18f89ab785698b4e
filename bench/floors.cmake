# The floors of the warm no-op benchmark: a one-byte loopback TCP exchange,
# and a one-Ping gRPC client (floor_ping) linked exactly as the client is.
# When the client links gRPC dynamically (QUARN_STATIC_GRPC off),
# floor_ping_static shows what linking Debian's static archives of the same
# release would save: the dynamic loader's symbol binding of some fifty
# libraries, which every process that starts pays.
add_executable(floor_tcp ${CMAKE_CURRENT_LIST_DIR}/floor_tcp.c)
add_executable(floor_ping ${CMAKE_CURRENT_LIST_DIR}/floor_ping.cc)
target_link_libraries(floor_ping PRIVATE command_server_proto)

if(NOT QUARN_GRPC_STATIC AND NOT QUARN_SANITIZE AND NOT QUARN_TSAN AND
   NOT QUARN_FUZZ)
  quarn_static_grpc_archives(_floor_static_archives)
  if(_floor_static_archives)
    # The generated message and stub code comes from the protocol library's
    # archive; its shared-library link interface is deliberately not taken.
    add_executable(floor_ping_static ${CMAKE_CURRENT_LIST_DIR}/floor_ping.cc)
    add_dependencies(floor_ping_static command_server_proto)
    target_include_directories(floor_ping_static PRIVATE
      $<TARGET_PROPERTY:command_server_proto,INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(floor_ping_static PRIVATE
      $<TARGET_FILE:command_server_proto>
      -Wl,--start-group ${_floor_static_archives} -Wl,--end-group
      Threads::Threads atomic rt m -static-libstdc++ -static-libgcc)
  endif()
endif()

# The floor with gRPC's CPU count capped as the client caps it (the same
# source, definition and link options as the client's), so that the client
# can be read against a floor of the stack as it runs it as well as against
# the stack as it comes.
get_property(_cap_definitions TARGET quarn_client
             PROPERTY INTERFACE_COMPILE_DEFINITIONS)
if(QUARN_GRPC_STATIC AND "${_cap_definitions}" MATCHES "QUARN_GRPC_CPU_CAP")
  add_executable(floor_ping_capped ${CMAKE_CURRENT_LIST_DIR}/floor_ping.cc
                 ${PROJECT_SOURCE_DIR}/src/main/cpp/grpc_cpu_cap_linux.cc)
  target_compile_definitions(floor_ping_capped PRIVATE ${_cap_definitions})
  target_link_libraries(floor_ping_capped PRIVATE command_server_proto)
  target_link_options(floor_ping_capped PRIVATE
    $<TARGET_PROPERTY:quarn_client,INTERFACE_LINK_OPTIONS>)
endif()

# The streaming floor: a server sending 64 KiB messages as fast as flow
# control lets it, for timing the client's side of a stream alone.
add_executable(floor_stream ${CMAKE_CURRENT_LIST_DIR}/floor_stream.cc)
target_link_libraries(floor_stream PRIVATE command_server_proto)
