# The two floors of the warm no-op benchmark: a one-Ping gRPC client and a
# one-byte loopback TCP exchange.
add_executable(floor_tcp ${CMAKE_CURRENT_LIST_DIR}/floor_tcp.c)
if(TARGET command_server_proto)
  add_executable(floor_ping ${CMAKE_CURRENT_LIST_DIR}/floor_ping.cc)
  target_link_libraries(floor_ping PRIVATE command_server_proto)
endif()
