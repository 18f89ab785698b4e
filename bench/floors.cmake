# The floors of the warm no-op benchmark: a one-byte loopback TCP exchange,
# and a one-Ping gRPC client linked two ways: against the shared gRPC,
# protobuf and Abseil libraries (as the client is linked today), and against
# Debian's static archives of the same release plus the static C++ runtime
# (floor_ping_static), which shows what the dynamic loader's symbol binding
# of some fifty libraries costs every process that starts.
add_executable(floor_tcp ${CMAKE_CURRENT_LIST_DIR}/floor_tcp.c)
if(TARGET command_server_proto)
  add_executable(floor_ping ${CMAKE_CURRENT_LIST_DIR}/floor_ping.cc)
  target_link_libraries(floor_ping PRIVATE command_server_proto)
endif()

# The static archives in link order (gRPC without TLS, its own dependencies,
# Abseil, protobuf, zlib). Debian's grpc_unsecure.pc omits upb, c-ares, re2
# and address_sorting, so the list is spelled out here. Sets `out` to the
# list of archive paths, or to nothing when one is missing.
function(quarn_static_grpc_archives out)
  set(names
      grpc++_unsecure grpc_unsecure gpr upb cares address_sorting re2
      absl_statusor absl_status absl_cord absl_cordz_info absl_cord_internal
      absl_cordz_functions absl_cordz_handle absl_exponential_biased
      absl_hash absl_city absl_low_level_hash absl_raw_hash_set
      absl_hashtablez_sampler absl_random_distributions
      absl_random_seed_sequences absl_random_internal_pool_urbg
      absl_random_internal_randen absl_random_internal_randen_hwaes
      absl_random_internal_randen_hwaes_impl absl_random_internal_randen_slow
      absl_random_internal_platform absl_random_internal_seed_material
      absl_random_seed_gen_exception absl_bad_optional_access
      absl_bad_variant_access absl_str_format_internal absl_synchronization
      absl_graphcycles_internal absl_stacktrace absl_symbolize
      absl_debugging_internal absl_demangle_internal absl_malloc_internal
      absl_time absl_civil_time absl_time_zone absl_strings
      absl_strings_internal absl_strerror absl_int128 absl_throw_delegate
      absl_base absl_spinlock_wait absl_raw_logging_internal
      absl_log_severity protobuf z)
  set(paths)
  foreach(name ${names})
    find_library(QUARN_STATIC_${name} NAMES lib${name}.a)
    if(NOT QUARN_STATIC_${name})
      message(STATUS "static ${name} not found: floor_ping_static skipped")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND paths ${QUARN_STATIC_${name}})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

if(TARGET command_server_proto AND NOT QUARN_SANITIZE AND NOT QUARN_FUZZ)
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
