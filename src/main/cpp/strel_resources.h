// Resource limits and scheduling of the client process, which a server it
// starts (or the JVM that replaces it in batch mode) inherits: the soft
// limits for open files and processes raised to the hard ones, batch
// processor scheduling and a best-effort I/O priority. Implemented in
// strel_resources_linux.cc.
//
// Covered by src/test/cpp/strel_resources_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_RESOURCES_H_
#define QUARN_SRC_MAIN_CPP_STREL_RESOURCES_H_

namespace strel {

// Raises the soft limit of `resource` (e.g. RLIMIT_NOFILE) to its hard limit.
// True when they are equal afterwards; false, with a warning on stderr, when
// the limits cannot be read or set. Never ends the process.
bool UnlimitResource(int resource);

// UnlimitResource for RLIMIT_NOFILE and RLIMIT_NPROC (both attempted); true
// when both succeeded.
bool UnlimitResources();

// The platform's explicit limit for `resource`: -1 on Linux.
int GetExplicitSystemLimit(int resource);

// Switches this process to SCHED_BATCH when batch_cpu_scheduling, and to
// best-effort I/O priority io_nice_level when that is 0 or more. Ends the
// process with strel_util::kInternalError when either is refused.
void SetScheduling(bool batch_cpu_scheduling, int io_nice_level);

}  // namespace strel

namespace strel_util {

// The raw ioprio_set system call; returns its result (negative on failure,
// with errno set).
int sys_ioprio_set(int which, int who, int ioprio);

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_STREL_RESOURCES_H_
