// Tests of resource limits and scheduling, each in a forked child because
// they change the process for good: soft limits raised to hard ones, an
// unreadable limit, batch scheduling and the I/O priority, and the raw
// system call's result.
#include "src/main/cpp/strel_resources.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "src/test/cpp/util/util_test_util.h"

namespace strel {
namespace {

using strel_test::ChildOutcome;
using strel_test::RunInChild;

TEST(ResourceTest, RaisesSoftLimitsToHardLimits) {
  const ChildOutcome outcome = RunInChild([] {
    struct rlimit files = {1024, 4096};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) return 10;
    struct rlimit procs = {100, 2000};
    if (setrlimit(RLIMIT_NPROC, &procs) != 0) return 11;
    if (!UnlimitResources()) return 1;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 12;
    if (files.rlim_cur != 4096 || files.rlim_max != 4096) return 2;
    if (getrlimit(RLIMIT_NPROC, &procs) != 0) return 13;
    if (procs.rlim_cur != 2000 || procs.rlim_max != 2000) return 3;
    // Already equal: nothing to do, nothing written.
    return UnlimitResource(RLIMIT_NOFILE) ? 0 : 4;
  });
  EXPECT_EQ(0, outcome.exit_code);
  EXPECT_EQ("", outcome.err);
}

// The core-file size is the limit whose hard value is unlimited here; the
// soft limit follows it to unlimited, not to the -1 of the explicit limit.
TEST(ResourceTest, UnlimitedHardLimitStaysUnlimited) {
  const ChildOutcome outcome = RunInChild([] {
    struct rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) != 0) return 10;
    if (core.rlim_max != RLIM_INFINITY) return 11;
    core.rlim_cur = 0;
    if (setrlimit(RLIMIT_CORE, &core) != 0) return 12;
    if (!UnlimitResource(RLIMIT_CORE)) return 1;
    if (getrlimit(RLIMIT_CORE, &core) != 0) return 13;
    return core.rlim_cur == RLIM_INFINITY ? 0 : 2;
  });
  if (outcome.exit_code == 11) {
    GTEST_SKIP() << "the hard core-file limit is not unlimited on this host";
  }
  EXPECT_EQ(0, outcome.exit_code) << outcome.err;
  EXPECT_EQ("", outcome.err);
}

TEST(ResourceTest, UnreadableLimitWarnsAndFails) {
  const ChildOutcome outcome =
      RunInChild([] { return UnlimitResource(9999) ? 1 : 0; });
  EXPECT_EQ(0, outcome.exit_code);
  EXPECT_EQ(std::string("Warning: failed to get resource limit 9999: ") +
                strerror(EINVAL) + "\n",
            outcome.err);
}

int GetIoPriority() {
  return static_cast<int>(syscall(SYS_ioprio_get, 1, getpid()));
}

TEST(SchedulingTest, BatchSchedulingAndIoPriority) {
  const ChildOutcome outcome = RunInChild([] {
    if (sched_getscheduler(0) != SCHED_OTHER) return 10;
    SetScheduling(true, 3);
    if (sched_getscheduler(0) != SCHED_BATCH) return 1;
    return GetIoPriority() == ((2 << 13) | 3) ? 0 : 2;
  });
  EXPECT_EQ(0, outcome.exit_code) << outcome.err;
}

TEST(SchedulingTest, NegativeLevelAndNoBatchChangeNothing) {
  const ChildOutcome outcome = RunInChild([] {
    const int policy = sched_getscheduler(0);
    const int priority = GetIoPriority();
    SetScheduling(false, -1);
    if (sched_getscheduler(0) != policy) return 1;
    return GetIoPriority() == priority ? 0 : 2;
  });
  EXPECT_EQ(0, outcome.exit_code) << outcome.err;
}

// A level reaching into the class bits makes an invalid class the kernel
// refuses, which must end the client with an internal error.
TEST(SchedulingTest, RefusedIoPriorityIsFatal) {
  const int level = 5 << 13;
  const ChildOutcome outcome = RunInChild([level] {
    SetScheduling(false, level);
    return 0;
  });
  EXPECT_EQ(37, outcome.exit_code);
  EXPECT_EQ("Error: ioprio_set() with class 2 and level " +
                std::to_string(level) +
                " failed: (error: 22): " + strerror(EINVAL) + "\n",
            outcome.err);
}

TEST(SchedulingTest, SysIoprioSetReturnsTheRawResult) {
  errno = 0;
  EXPECT_EQ(-1, strel_util::sys_ioprio_set(99, getpid(), 2 << 13));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
}  // namespace strel
