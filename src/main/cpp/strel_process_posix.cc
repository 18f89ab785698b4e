// Process launching on POSIX: starting the server as a daemon, replacing the
// client with another program, and running a program for its output.
//
// The daemon start-up handshake. The client forks a first child, which forks
// the daemon and exits at once, so that the daemon is re-parented and leads
// a session of its own. The daemon then sends its pid over a socket pair and
// blocks until the client acknowledges; in between the client writes
// server.pid.txt and server.starttime. The server program therefore never
// runs before its identity is on disk, so any later client can recognise it
// (and never mistake a stranger that reused the pid for it). The daemon keeps
// its end of the socket across execv; the client's end turns readable exactly
// when the server process is gone, which is how IsStillAlive works without
// polling /proc.
//
// Between fork and execv a child calls only async-signal-safe functions
// (close, close_range, getdents64, dup, open, unlink, setsid, signal,
// sigaction, sigprocmask, fork, getpid, read, write, execv, _exit) on data
// prepared before the fork: the parent may have had other threads holding
// locks that the child would never see released.
//
// The daemon inherits nothing of its caller but the working directory and
// the environment: every descriptor above 2 except its end of the handshake
// is closed (a caller's pipe would otherwise stay open for the server's
// whole life, and whoever reads that pipe would wait as long), and every
// signal action and the signal mask are back to the defaults, but for SIGHUP,
// which stays ignored.
//
// Covered by src/test/cpp/strel_process_test.cc.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/main/cpp/strel_process.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"

namespace strel {

namespace {

// The byte the client sends once the daemon's identity is on disk.
constexpr char kPidFileWrittenAck = 'a';

// Writes a NUL-terminated string to stderr with plain write calls.
void WriteStderrAfterFork(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    const ssize_t written = write(STDERR_FILENO, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// Closes every descriptor from `first` on except `keep`, so that the
// server holds nothing its caller happened to have open (a pipe the caller's
// caller waits on would otherwise never end). Async-signal-safe.
void CloseInheritedDescriptors(int keep,
                               unsigned int first = STDERR_FILENO + 1) {
  const unsigned int kept = static_cast<unsigned int>(keep);
  const bool closed =
      (kept <= first || syscall(SYS_close_range, first, kept - 1, 0) == 0) &&
      syscall(SYS_close_range, kept + 1, ~0U, 0) == 0;
  if (!closed) {
    CloseDescriptorsFromByListing(static_cast<int>(first), keep);
  }
}

// Puts `directory_fd` (when not negative) on kDaemonDirectoryDescriptor,
// inheritable, moving the handshake out of its way first. Returns the
// handshake's descriptor. Async-signal-safe.
int PlaceInheritedDirectory(int directory_fd, int handshake_fd) {
  if (directory_fd < 0) return handshake_fd;
  if (handshake_fd == kDaemonDirectoryDescriptor) {
    handshake_fd = fcntl(handshake_fd, F_DUPFD, kDaemonDirectoryDescriptor + 1);
    if (handshake_fd < 0) DieAfterFork("cannot move the handshake descriptor");
  }
  if (directory_fd == kDaemonDirectoryDescriptor) {
    fcntl(directory_fd, F_SETFD, 0);
  } else if (dup2(directory_fd, kDaemonDirectoryDescriptor) < 0) {
    DieAfterFork("cannot hand the server its directory");
  }
  return handshake_fd;
}

// Gives every signal its default action and unblocks all of them, so the
// server does not inherit a caller's ignored SIGINT or blocked SIGTERM (a
// background job of a shell, for one). SIGHUP alone stays ignored: the
// daemon must outlive the terminal it was started from. Async-signal-safe.
void ResetSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signum = 1; signum < NSIG; ++signum) {
    if (signum != SIGHUP && signum != SIGKILL && signum != SIGSTOP) {
      sigaction(signum, &action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Opens the daemon's output without following a link and without writing
// through a hard link: whatever has the name is removed and a new file made.
int OpenDaemonOutput(const char* daemon_output) {
  unlink(daemon_output);
  return open(daemon_output, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

// Step 1 of the daemon start, in the first child: makes the process a daemon
// with its own session, its standard descriptors on /dev/null and
// daemon_output, no other descriptor but `handshake_fd` (and `directory_fd`
// on kDaemonDirectoryDescriptor, when not negative), and default signal
// actions. The first child itself exits here. Returns the handshake's
// descriptor. Async-signal-safe only.
int Daemonize(const char* daemon_output, int handshake_fd, int directory_fd) {
  signal(SIGHUP, SIG_IGN);
  const pid_t pid = fork();
  if (pid < 0) {
    DieAfterFork("fork() failed");
  }
  if (pid > 0) {
    _exit(0);
  }
  setsid();
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  open("/dev/null", O_RDONLY);
  if (OpenDaemonOutput(daemon_output) < 0) {
    open("/dev/null", O_WRONLY);
  }
  dup(STDOUT_FILENO);
  handshake_fd = PlaceInheritedDirectory(directory_fd, handshake_fd);
  CloseInheritedDescriptors(handshake_fd, directory_fd < 0
                                              ? STDERR_FILENO + 1
                                              : kDaemonDirectoryDescriptor + 1);
  ResetSignals();
  return handshake_fd;
}

// The directory a daemon inherits, open on a descriptor above the standard
// ones (which Daemonize replaces), or -1.
int OpenInheritedDirectory(const std::string& path) {
  if (path.empty()) return -1;
  const int fd =
      open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// A child of the client's own; without one nothing it needs can run.
pid_t ForkOrDie() {
  const pid_t child = fork();
  if (child < 0) {
    strel_util::pdie(strel_util::kInternalError, "fork() failed");
  }
  return child;
}

// Reaped so that repeated children leave no zombies; the status is not used.
void ReapChild(pid_t child) {
  while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
}

}  // namespace

// ---- Daemon start-up -------------------------------------------------

// Closes every descriptor from `first` on, except `keep`, by reading
// /proc/self/fd with getdents64 into a buffer on the stack (opendir would
// allocate). For kernels without close_range; async-signal-safe.
void CloseDescriptorsFromByListing(int first, int keep) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return;
  }
  alignas(struct dirent64) char buffer[4096];
  while (true) {
    const ssize_t length = getdents64(dir, buffer, sizeof(buffer));
    if (length <= 0) {
      break;
    }
    for (ssize_t offset = 0; offset < length;) {
      const struct dirent64* entry =
          reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      int fd = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) {
        fd = fd * 10 + (*digit - '0');
      }
      if (*digit == '\0' && digit != entry->d_name && fd >= first &&
          fd != keep && fd != dir) {
        close(fd);
      }
    }
  }
  close(dir);
}

// ---- Process launching -------------------------------------------------

char** ConvertStringVectorToArgv(const std::vector<std::string>& args) {
  char** argv = new char*[args.size() + 1];
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = const_cast<char*>(args[i].c_str());
  }
  argv[args.size()] = nullptr;
  return argv;
}

void DieAfterFork(const char* message) {
  const char* error_text = strerror(errno);
  WriteStderrAfterFork(message);
  WriteStderrAfterFork(": ");
  WriteStderrAfterFork(error_text);
  WriteStderrAfterFork("\n");
  _exit(strel_util::kInternalError);
}

void ReadFromFdWithRetryEintr(int fd, void* buf, size_t count,
                              const char* error_message) {
  ssize_t result;
  do {
    result = read(fd, buf, count);
  } while (result == -1 && errno == EINTR);
  if (result != static_cast<ssize_t>(count)) {
    DieAfterFork(error_message);
  }
}

void WriteToFdWithRetryEintr(int fd, const void* buf, size_t count,
                             const char* error_message) {
  ssize_t result;
  do {
    result = write(fd, buf, count);
  } while (result == -1 && errno == EINTR);
  if (result != static_cast<ssize_t>(count)) {
    DieAfterFork(error_message);
  }
}

SocketStrelServerStartup::SocketStrelServerStartup(int fd) : fd_(fd) {}

SocketStrelServerStartup::~SocketStrelServerStartup() { close(fd_); }

bool SocketStrelServerStartup::IsStillAlive() {
  struct pollfd poll_fd;
  poll_fd.fd = fd_;
  poll_fd.events = POLLIN;
  poll_fd.revents = 0;
  int result;
  do {
    result = poll(&poll_fd, 1, 0);
  } while (result == -1 && errno == EINTR);
  return result == 0;
}

void ExecuteDaemon(const std::string& exe,
                   const std::vector<std::string>& args_vector,
                   const std::string& daemon_output,
                   const std::string& server_dir,
                   StrelServerStartup** server_startup,
                   const std::string& inherited_directory) {
  const int directory_fd = OpenInheritedDirectory(inherited_directory);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    strel_util::pdie(strel_util::kInternalError, "socket creation failed");
  }
  const int client_fd = fds[0];
  const int daemon_fd = fds[1];

  // Everything the children need, prepared before the fork.
  const char* daemon_output_chars = daemon_output.c_str();
  char** argv = ConvertStringVectorToArgv(args_vector);
  const char* exe_chars = exe.c_str();

  const pid_t child = ForkOrDie();
  if (child == 0) {
    close(client_fd);
    const int handshake_fd =
        Daemonize(daemon_output_chars, daemon_fd, directory_fd);
    const pid_t daemon_pid = getpid();
    WriteToFdWithRetryEintr(handshake_fd, &daemon_pid, sizeof(daemon_pid),
                            "cannot communicate server PID to client");
    char ack;
    ReadFromFdWithRetryEintr(
        handshake_fd, &ack, 1,
        "cannot get PID file write acknowledgement from client");
    execv(exe_chars, argv);
    DieAfterFork("Cannot execute daemon");
  }

  delete[] argv;
  close(daemon_fd);
  if (directory_fd >= 0) close(directory_fd);
  ReapChild(child);
  pid_t server_pid;
  ReadFromFdWithRetryEintr(client_fd, &server_pid, sizeof(server_pid),
                           "cannot read server PID from server");
  const std::string pid_file = strel_util::JoinPath(server_dir, kServerPidFile);
  if (!strel_util::WriteFile(std::to_string(server_pid), pid_file, 0644)) {
    strel_util::pdie(strel_util::kInternalError, "cannot write PID file");
  }
  WriteSystemSpecificProcessIdentifier(server_dir, server_pid);
  WriteToFdWithRetryEintr(client_fd, &kPidFileWrittenAck, 1,
                          "cannot notify server about having written PID "
                          "file");
  *server_startup = new SocketStrelServerStartup(client_fd);
}

void ExecuteProgram(const std::string& exe,
                    const std::vector<std::string>& args_vector) {
  if (VerboseLogging()) {
    std::string line;
    for (const std::string& arg : args_vector) {
      line += arg + " ";
    }
    const std::string cwd = strel_util::GetCwd();
    fprintf(stderr, "Invoking binary %s in %s:\n  %s\n", exe.c_str(),
            cwd.c_str(), line.c_str());
  }
  char** argv = ConvertStringVectorToArgv(args_vector);
  RestoreFileSizeLimitSignal();
  execv(exe.c_str(), argv);
  // Still the client, which reports the failure: writes beyond the file size
  // limit must go on failing instead of killing it.
  const int exec_errno = errno;
  IgnoreFileSizeLimitSignal();
  errno = exec_errno;
}

std::string RunProgram(const std::string& exe,
                       const std::vector<std::string>& args_vector) {
  int fds[2];
  if (pipe(fds) != 0) {
    strel_util::pdie(strel_util::kInternalError, "pipe creation failed");
  }
  const int read_fd = fds[0];
  const int write_fd = fds[1];
  char** argv = ConvertStringVectorToArgv(args_vector);
  const char* exe_chars = exe.c_str();

  const pid_t child = ForkOrDie();
  if (child == 0) {
    close(read_fd);
    dup2(write_fd, STDOUT_FILENO);
    dup2(write_fd, STDERR_FILENO);
    RestoreFileSizeLimitSignal();
    execv(exe_chars, argv);
    DieAfterFork("Failed to run program");
  }
  delete[] argv;

  close(write_fd);
  std::string output;
  const bool read_ok = strel_util::ReadFrom(read_fd, &output, 0);
  const int read_errno = errno;
  close(read_fd);
  ReapChild(child);
  if (!read_ok) {
    errno = read_errno;
    strel_util::pdie(strel_util::kInternalError,
                     "Cannot read subprocess output");
  }
  return output;
}

}  // namespace strel
