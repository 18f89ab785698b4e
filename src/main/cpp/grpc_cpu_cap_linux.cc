// Caps the CPU count that gRPC sees. gRPC sizes its event-engine pool, its
// executor and its per-CPU shards by the count sysconf reports (here every
// configured CPU, whatever the affinity): on a 15-CPU host a client that
// makes a Ping and one Run starts 20 threads, and starting them is a large
// part of a warm command. The client is linked with -Wl,--wrap=sysconf, so
// every sysconf call of the statically linked objects comes here; the two
// CPU counts are capped and every other name passes through unchanged.
//
// The count is capped at sysconf and not at gRPC's own gpr_cpu_num_cores
// because gRPC bounds the CPU index it uses for its per-CPU arrays by that
// same function inside one object file, where a wrap does not reach: a cap
// there left the index at the real CPU and ran past arrays sized by the cap.
// Through sysconf both agree. grpc_cpu_cap_linux_test guards this against a
// gRPC that stops asking sysconf.
#include <unistd.h>

#ifdef QUARN_GRPC_CPU_CAP

extern "C" long __real_sysconf(int name);

extern "C" long __wrap_sysconf(int name) {
  const long value = __real_sysconf(name);
  const bool cpu_count =
      name == _SC_NPROCESSORS_CONF || name == _SC_NPROCESSORS_ONLN;
  return cpu_count && value > QUARN_GRPC_CPU_CAP ? QUARN_GRPC_CPU_CAP : value;
}

#endif  // QUARN_GRPC_CPU_CAP
