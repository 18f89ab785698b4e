// The Linux side of watching a starting server: the child-subreaper flag
// that makes the orphaned daemon the client's child, reaping it to learn
// its exit status or signal, and the free space of a file system.
//
// Covered by src/test/cpp/strel_startup_watch_test.cc.
#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "src/main/cpp/strel_startup_watch.h"

namespace strel {

namespace {

constexpr int kReapPollMilliseconds = 10;

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    return "was killed by signal " + std::to_string(signal_number) + " (" +
           strsignal(signal_number) + ")";
  }
  return "ended";
}

}  // namespace

bool AdoptOrphanedDescendants(bool on) {
  return prctl(PR_SET_CHILD_SUBREAPER, on ? 1UL : 0UL, 0UL, 0UL, 0UL) == 0;
}

bool ReapEndedChild(int pid, int wait_ms, std::string* how) {
  for (int waited = 0;; waited += kReapPollMilliseconds) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      *how = DescribeWaitStatus(status);
      return true;
    }
    if (reaped < 0 && errno != EINTR) return false;  // not our child
    if (waited >= wait_ms) return false;
    struct timespec pause = {0, kReapPollMilliseconds * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool FreeBytesOnFileSystemOf(const std::string& path, uint64_t* free_bytes) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return false;
  *free_bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  return true;
}

}  // namespace strel
