// DirectoryWatch on inotify: one instance per watch, non-blocking and
// close-on-exec, so that the server started meanwhile does not inherit it.
// Only the events that make a new name appear count (IN_CREATE,
// IN_MOVED_TO) and a file written and closed (IN_CLOSE_WRITE); the server's
// log, written all along, gives IN_MODIFY, which is not asked for.
//
// A watch ends by removing its mark, not by closing the instance: closing
// an inotify descriptor waits until the kernel has retired every mark the
// instance ever had, which takes a grace period of its own. Measured on a
// shared 15-core machine, 40 closes each: a close took 0.21 ms at the
// median, 14 ms at the 90th percentile and 17 ms at most, all of it on the
// first command's way from the server's answer to the command; with the mark
// removed 10 ms before, 0.009 ms at the median and 0.28 ms at most. The mark
// is retired in the background while the command runs, and the descriptor,
// without a mark, is left for the process's exit to close, when that costs
// nothing any more. Each server start or wait leaves one such descriptor.
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/strel_directory_watch.h"

namespace strel {

namespace {

void SleepMilliseconds(int ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Reads every event queued on fd; true when there was any.
bool DrainEvents(int fd) {
  alignas(struct inotify_event) char buffer[4096];
  bool any = false;
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

DirectoryWatch::DirectoryWatch(const std::string& dir)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wd_(-1) {
  if (fd_ < 0) return;
  wd_ = inotify_add_watch(
      fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
  if (wd_ < 0) {
    close(fd_);
    fd_ = -1;
  }
}

DirectoryWatch::~DirectoryWatch() {
  // Not closed: see the top of this file.
  if (fd_ >= 0) inotify_rm_watch(fd_, wd_);
}

bool DirectoryWatch::AwaitChange(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  if (fd_ < 0) {
    SleepMilliseconds(timeout_ms);
    return false;
  }
  if (DrainEvents(fd_)) return true;
  struct pollfd pfd = {fd_, POLLIN, 0};
  const int ready = poll(&pfd, 1, timeout_ms);
  if (ready > 0) {
    DrainEvents(fd_);
    return true;
  }
  if (ready < 0 && errno != EINTR) {
    // The watch broke; go on as a poll at the caller's pace.
    close(fd_);
    fd_ = -1;
  }
  return false;
}

}  // namespace strel
