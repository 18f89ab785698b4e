// Tests of what the client learns about a server that ended while starting:
// a daemon started by a double fork, as the real one is, is reaped with its
// true exit status or signal once the client adopts its orphans, and the
// free space of a file system is read.
#include "src/main/cpp/strel_startup_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "src/test/cpp/platform_test_util.h"

namespace strel {
namespace {

using platform_test::ExitCode;
using platform_test::ForkedChild;

// Starts body as a grandchild whose parent exits at once, as the daemon
// start-up leaves the server; returns the grandchild's pid.
pid_t StartOrphan(int (*body)()) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(body());
    if (write(fds[1], &grandchild, sizeof grandchild) != sizeof grandchild) {
      _exit(1);
    }
    _exit(0);
  }
  pid_t grandchild = -1;
  if (read(fds[0], &grandchild, sizeof grandchild) != sizeof grandchild) {
    grandchild = -1;
  }
  close(fds[0]);
  close(fds[1]);
  waitpid(child, nullptr, 0);
  return grandchild;
}

int ExitWith3() { return 3; }
int KillSelf() {
  kill(getpid(), SIGKILL);
  return 0;
}

// Runs in a child of its own so that the subreaper flag and the adopted
// processes stay out of the test runner.
TEST(StartupWatchTest, AdoptedDaemonIsReapedWithItsTrueEnd) {
  struct Row {
    const char* name;
    int (*body)();
    std::string how;
  };
  const Row rows[] = {
      {"exit status", ExitWith3, "exited with status 3"},
      {"signal", KillSelf, "was killed by signal 9 (Killed)"},
  };
  for (const Row& row : rows) {
    ForkedChild watcher([&]() {
      if (!AdoptOrphanedDescendants(true)) return 10;
      const pid_t pid = StartOrphan(row.body);
      std::string how;
      if (!ReapEndedChild(pid, platform_test::kWaitLimitMilliseconds, &how)) {
        return 11;
      }
      printf("%s", how.c_str());
      return 0;
    });
    EXPECT_EQ(0, ExitCode(watcher.Wait())) << row.name;
    EXPECT_EQ(row.how, watcher.Stdout()) << row.name;
  }
}

// Without the flag the daemon is init's, and the client learns nothing,
// without waiting for it.
TEST(StartupWatchTest, OrphanOfAnotherParentIsNotReaped) {
  ForkedChild watcher([&]() {
    const pid_t pid = StartOrphan(ExitWith3);
    std::string how;
    return ReapEndedChild(pid, 100, &how) ? 1 : 0;
  });
  EXPECT_EQ(0, ExitCode(watcher.Wait()));
}

TEST(StartupWatchTest, FreeSpaceIsReadOrRefused) {
  uint64_t free_bytes = 0;
  EXPECT_TRUE(FreeBytesOnFileSystemOf("/", &free_bytes));
  EXPECT_FALSE(FreeBytesOnFileSystemOf("/nonexistent/quarn", &free_bytes));
}

}  // namespace
}  // namespace strel
