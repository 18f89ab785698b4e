# Linking the client statically against Debian's own static archives of
# gRPC, protobuf and Abseil (and the static C++ runtime) saves every client
# process the dynamic loader's symbol binding of some fifty shared libraries:
# about half of a warm no-op command's time. The archives are the same
# release as the shared libraries, from the same -dev packages.
#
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
      message(STATUS "static ${name} not found: linking gRPC dynamically")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND paths ${QUARN_STATIC_${name}})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

