// The server kill of the third interrupt, on Linux. It runs inside the
// signal handler, which may interrupt any thread anywhere, also one that
// holds the allocator's lock or a stdio lock; so it makes system calls and
// nothing else: no allocation, no file read through a stream, no exit
// handlers. What needs more (proving that the pid is this output base's
// server) is done beforehand, when the handler is installed, and its result
// kept as a process handle (a pidfd) that names that very process however
// its pid is reused later.
//
// Covered by src/test/cpp/strel_signals_test.cc.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "src/main/cpp/strel_signals.h"

namespace strel {

namespace {

constexpr int kPollStepMilliseconds = 20;

bool HandleNamesLiveProcess(int handle) {
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0) == 0;
#else
  (void)handle;
  return false;
#endif
}

// Whether pid has ended: reaped here when it is the client's own child (a
// server the client adopted while it started), or gone.
bool PidHasEnded(int pid) {
  if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
  return kill(pid, 0) == -1 && errno == ESRCH;
}

void SleepMilliseconds(int ms) {
  struct timespec step = {0, ms * 1000000L};
  while (nanosleep(&step, &step) == -1 && errno == EINTR) {
  }
}

}  // namespace

int OpenProcessHandle(int pid) {
#ifdef SYS_pidfd_open
  // A pidfd is always close-on-exec.
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

void CloseProcessHandle(int handle) {
  if (handle >= 0) close(handle);
}

bool KillServerGroupFromHandler(int pid, int handle, int wait_ms) {
  if (pid <= 0) return true;
  if (handle >= 0) {
    // Gone already: its pid may be anybody's by now.
    if (!HandleNamesLiveProcess(handle)) return true;
    // The server leads its own session, so its group id is its pid, and a
    // live leader keeps that id its own.
    killpg(pid, SIGKILL);
    struct pollfd ended = {handle, POLLIN, 0};
    int result;
    do {
      result = poll(&ended, 1, wait_ms);
    } while (result == -1 && errno == EINTR);
    if (result > 0) waitpid(pid, nullptr, WNOHANG);
    return result > 0;
  }
  // No process handle on this kernel: the pid, proven when the handler was
  // installed, is trusted for the moment since.
  killpg(pid, SIGKILL);
  for (int waited = 0; waited < wait_ms; waited += kPollStepMilliseconds) {
    if (PidHasEnded(pid)) return true;
    SleepMilliseconds(kPollStepMilliseconds);
  }
  return PidHasEnded(pid);
}

}  // namespace strel
