// Resource limits and scheduling of the client process on Linux. A server
// the client starts, or the JVM that replaces it in batch mode, inherits all
// of them, which is why they are set in the client at all. The I/O priority
// has no C library wrapper, hence the raw system call.
//
// Covered by src/test/cpp/strel_resources_test.cc.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "src/main/cpp/strel_resources.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"

namespace strel_util {

int sys_ioprio_set(int which, int who, int ioprio) {
  return static_cast<int>(syscall(SYS_ioprio_set, which, who, ioprio));
}

}  // namespace strel_util

namespace strel {

static constexpr int kIoprioWhoProcess = 1;
static constexpr int kIoprioClassBestEffort = 2;
static constexpr int kIoprioClassShift = 13;

bool UnlimitResource(int resource) {
  struct rlimit limits;
  if (getrlimit(resource, &limits) == -1) {
    fprintf(stderr, "Warning: failed to get resource limit %d: %s\n", resource,
            strerror(errno));
    return false;
  }
  if (limits.rlim_cur == limits.rlim_max) {
    return true;
  }
  limits.rlim_cur = limits.rlim_max;
  if (limits.rlim_cur == RLIM_INFINITY) {
    const int explicit_limit = GetExplicitSystemLimit(resource);
    if (explicit_limit != 0) {
      limits.rlim_cur = static_cast<rlim_t>(explicit_limit);
    }
  }
  if (setrlimit(resource, &limits) == -1) {
    fprintf(stderr, "Warning: failed to raise resource limit %d to %ld: %s\n",
            resource, static_cast<long>(limits.rlim_cur), strerror(errno));
    return false;
  }
  return true;
}

bool UnlimitResources() {
  const bool files = UnlimitResource(RLIMIT_NOFILE);
  const bool processes = UnlimitResource(RLIMIT_NPROC);
  return files && processes;
}

int GetExplicitSystemLimit(int /*resource*/) { return -1; }

void SetScheduling(bool batch_cpu_scheduling, int io_nice_level) {
  if (batch_cpu_scheduling) {
    struct sched_param param = {};
    param.sched_priority = 0;
    if (sched_setscheduler(0, SCHED_BATCH, &param) == -1) {
      strel_util::pdie(strel_util::kInternalError,
                       "sched_setscheduler(SCHED_BATCH) failed");
    }
  }
  if (io_nice_level >= 0) {
    const int priority =
        (kIoprioClassBestEffort << kIoprioClassShift) | io_nice_level;
    if (strel_util::sys_ioprio_set(kIoprioWhoProcess, getpid(), priority) < 0) {
      strel_util::pdie(strel_util::kInternalError,
                       "ioprio_set() with class %d and level %d failed",
                       kIoprioClassBestEffort, io_nice_level);
    }
  }
}

}  // namespace strel
