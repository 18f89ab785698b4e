// The POSIX platform services of the client: the output-base lock, the signal
// handler, killing a server, starting the server as a daemon, replacing the
// client with another program, running a program for its output, and the
// search-path lookup.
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
// The lock. The output-base lock is an fcntl write lock on bytes 0..4095 of
// <output_base>/lock. Such a lock belongs to the process and survives execv
// while its descriptor is open. In server mode the descriptor is close-on-exec
// so no child inherits it; in batch mode it is left inheritable, so the JVM
// that replaces the client goes on holding the lock until it exits.
//
// Covered by src/test/cpp/strel_util_posix_test.cc.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_util.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"

namespace strel {

namespace {

constexpr off_t kLockedBytes = 4096;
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

void SetLockRange(short type, struct flock* lock) {
  memset(lock, 0, sizeof(*lock));
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = 0;
  lock->l_len = kLockedBytes;
}

// Tries to take the write lock without waiting. Returns true when it is
// taken; false when another process holds it, with that holder's pid. When
// the holder lets go between the attempt and the question who holds it, the
// attempt is simply made again instead of refusing on behalf of nobody.
bool TryLock(int fd, pid_t* holder_pid) {
  while (true) {
    struct flock request;
    SetLockRange(F_WRLCK, &request);
    if (fcntl(fd, F_SETLK, &request) == 0) {
      return true;
    }
    if (errno != EACCES && errno != EAGAIN) {
      strel_util::pdie(36, "unexpected result from F_SETLK");
    }
    struct flock holder;
    SetLockRange(F_WRLCK, &holder);
    holder.l_pid = 0;
    if (fcntl(fd, F_GETLK, &holder) == -1) {
      strel_util::pdie(36, "unexpected result from F_GETLK");
    }
    if (holder.l_type != F_UNLCK) {
      *holder_pid = holder.l_pid;
      return false;
    }
  }
}

// The name of the terminal on stdin, or "" when stdin is not a terminal.
std::string StdinTerminalName() {
  const char* name = ttyname(STDIN_FILENO);
  return name == nullptr ? "" : name;
}

// Writes the holder record: who holds the lock, for a person looking at the
// file. Nothing reads it back, so a failed write is not an error.
void WriteLockHolderRecord(int fd) {
  const std::string record = "owner=launcher\npid=" + std::to_string(getpid()) +
                             "\ntty=" + StdinTerminalName() + "\n";
  if (ftruncate(fd, 0) != 0) {
    return;
  }
  ssize_t ignored = pwrite(fd, record.data(), record.size(), 0);
  (void)ignored;
}

// Closes every descriptor above standard error except `keep`, so that the
// server holds nothing its caller happened to have open (a pipe the caller's
// caller waits on would otherwise never end). Async-signal-safe.
void CloseInheritedDescriptors(int keep) {
  constexpr unsigned int kFirst = STDERR_FILENO + 1;
  const unsigned int kept = static_cast<unsigned int>(keep);
  const bool closed =
      (kept <= kFirst || syscall(SYS_close_range, kFirst, kept - 1, 0) == 0) &&
      syscall(SYS_close_range, kept + 1, ~0U, 0) == 0;
  if (!closed) {
    CloseDescriptorsFromByListing(kFirst, keep);
  }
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

// An ignored signal stays ignored across execv; the client's own choice to
// ignore SIGXFSZ must not reach the programs it runs. Async-signal-safe.
void RestoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_DFL); }

// Opens the daemon's output without following a link and without writing
// through a hard link: whatever has the name is removed and a new file made.
int OpenDaemonOutput(const char* daemon_output) {
  unlink(daemon_output);
  return open(daemon_output, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

// Opens the lock file for writing, never through a symbolic link and never
// when the name is anything but a plain file of its own: the holder record
// truncates it, and that must not reach another file.
int OpenLockFile(const std::string& path) {
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0 && errno == ELOOP) {
    strel_util::die(
        36,
        "Error: cannot open lockfile '%s' for writing: it is a symbolic "
        "link, which is never followed",
        path.c_str());
  }
  if (fd < 0) {
    strel_util::pdie(36, "cannot open lockfile '%s' for writing", path.c_str());
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    strel_util::pdie(36, "cannot open lockfile '%s' for writing", path.c_str());
  }
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    strel_util::die(36,
                    "Error: cannot open lockfile '%s' for writing: it is not a "
                    "regular file with a single name",
                    path.c_str());
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    strel_util::pdie(36, "cannot open lockfile '%s' for writing", path.c_str());
  }
  return fd;
}

// Step 1 of the daemon start, in the first child: makes the process a daemon
// with its own session, its standard descriptors on /dev/null and
// daemon_output, no other descriptor but `handshake_fd`, and default signal
// actions. The first child itself exits here. Async-signal-safe only.
void Daemonize(const char* daemon_output, int handshake_fd) {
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
  CloseInheritedDescriptors(handshake_fd);
  ResetSignals();
}

// The action of one delivered signal; see SignalHandler.
void handler(int signum) {
  static int sigint_count = 0;
  const int saved_errno = errno;
  GlobalVariables* globals = SignalHandler::Get().GetGlobals();
  const char* product_name = globals != nullptr && globals->options != nullptr
                                 ? globals->options->product_name.c_str()
                                 : "";
  switch (signum) {
    case SIGINT:
      if (++sigint_count > 2) {
        SigPrintf("\n%s caught third interrupt signal; killed.\n\n",
                  product_name);
        if (globals != nullptr && globals->server_pid != -1 &&
            globals->options != nullptr) {
          KillServerProcess(globals->server_pid, globals->options->output_base);
        }
        _exit(1);
      }
      SigPrintf("\n%s caught interrupt signal; shutting down.\n\n",
                product_name);
      SignalHandler::Get().CancelServer();
      break;
    case SIGTERM:
      SigPrintf("\n%s caught terminate signal; shutting down.\n\n",
                product_name);
      SignalHandler::Get().CancelServer();
      break;
    case SIGPIPE:
      signal_handler_received_signal = SIGPIPE;
      break;
    case SIGQUIT:
      if (globals != nullptr) {
        SigPrintf("\nSending SIGQUIT to JVM process %d (see %s).\n\n",
                  static_cast<int>(globals->server_pid),
                  globals->jvm_log_file.c_str());
        // kill() of 0 or a negative pid would reach a whole process group,
        // or every process the user owns.
        if (globals->server_pid > 0) {
          kill(globals->server_pid, SIGQUIT);
        }
      }
      break;
  }
  errno = saved_errno;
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

// ---- Files the server leaves in the output base ----------------------

namespace {

constexpr char kTrustRequirement[] =
    "it must be owned by you and writable by nobody else";

}  // namespace

bool ReadServerFile(const std::string& path, std::string* content,
                    int max_size) {
  std::string why;
  if (!strel_util::CheckTrustedPath(path, false, &why)) {
    if (errno == ENOENT) {
      return false;
    }
    strel_util::die(36, "Error: server file '%s' cannot be trusted: %s; %s.",
                    path.c_str(), why.c_str(), kTrustRequirement);
  }
  return strel_util::ReadFile(path, content, max_size);
}

void CheckTrustedDirectoryOrDie(const char* what, const std::string& path,
                                bool missing_ok) {
  std::string why;
  if (strel_util::CheckTrustedPath(path, false, &why) ||
      (missing_ok && errno == ENOENT)) {
    return;
  }
  strel_util::die(36, "Error: %s '%s' cannot be trusted: %s; %s.", what,
                  path.c_str(), why.c_str(), kTrustRequirement);
}

// ---- Output-base lock --------------------------------------------------

uint64_t AcquireLock(const std::string& output_base, bool batch_mode,
                     bool block, StrelLock* lock) {
  const std::string path = strel_util::JoinPath(output_base, kLockFile);
  const int fd = OpenLockFile(path);
  if (!batch_mode && fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
    strel_util::pdie(36, "fcntl(F_SETFD) failed for lockfile");
  }

  uint64_t wait_time = 0;
  pid_t holder_pid = 0;
  if (!TryLock(fd, &holder_pid)) {
    if (!block) {
      strel_util::die(2,
                      "Another command is running (pid=%d). Exiting "
                      "immediately.",
                      static_cast<int>(holder_pid));
    }
    fprintf(stderr,
            "Another command is running (pid = %d).  Waiting for it to "
            "complete...",
            static_cast<int>(holder_pid));
    fflush(stderr);
    const uint64_t wait_start = GetMillisecondsMonotonic();
    struct flock request;
    int result;
    do {
      SetLockRange(F_WRLCK, &request);
      result = fcntl(fd, F_SETLKW, &request);
    } while (result == -1 && errno == EINTR);
    const int wait_errno = errno;
    fprintf(stderr, "\n");
    fflush(stderr);
    if (result == -1) {
      errno = wait_errno;
      strel_util::pdie(36, "couldn't acquire file lock");
    }
    wait_time = GetMillisecondsMonotonic() - wait_start;
  }

  WriteLockHolderRecord(fd);
  lock->lock_fd = fd;
  return wait_time;
}

void ReleaseLock(StrelLock* lock) { close(lock->lock_fd); }

// ---- Server termination ------------------------------------------------

bool KillServerProcess(int pid, const std::string& output_base,
                       unsigned int grace_seconds, unsigned int ms_per_second) {
  // Only a process proven to be this output base's server is signalled: the
  // pid may have been reused by anyone's process since it was recorded.
  if (!VerifyServerProcess(pid, output_base)) {
    return true;
  }
  killpg(pid, SIGKILL);
  if (AwaitServerProcessTermination(pid, output_base, grace_seconds,
                                    ms_per_second)) {
    return true;
  }
  strel_util::die(36,
                  "Attempted to kill stale server process (pid=%d) using "
                  "SIGKILL, but it did not die in a timely fashion.",
                  pid);
}

void TrySleep(unsigned int milliseconds) {
  struct timespec duration;
  duration.tv_sec = milliseconds / 1000;
  duration.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  nanosleep(&duration, nullptr);
}

// ---- Signal handling ---------------------------------------------------

volatile int signal_handler_received_signal = 0;

SignalHandler SignalHandler::INSTANCE;

void SignalHandler::Install(GlobalVariables* globals,
                            Callback cancel_callback) {
  globals_ = globals;
  cancel_callback_ = cancel_callback;

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Stays installed after each delivery; interrupted calls are restarted.
  action.sa_flags = SA_RESTART;
  for (int signum : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT}) {
    sigaction(signum, &action, nullptr);
  }
}

void IgnoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_IGN); }

void SignalHandler::PropagateSignalOrExit(int exit_code) {
  const int received = signal_handler_received_signal;
  if (received != 0) {
    signal(received, SIG_DFL);
    raise(received);
    exit(1);
  }
  exit(exit_code);
}

void SigPrintf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) {
    return;
  }
  if (length > static_cast<int>(sizeof(buffer)) - 1) {
    length = sizeof(buffer) - 1;
  }
  ssize_t ignored = write(STDERR_FILENO, buffer, static_cast<size_t>(length));
  (void)ignored;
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
  _exit(37);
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
                   StrelServerStartup** server_startup) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    strel_util::pdie(37, "socket creation failed");
  }
  const int client_fd = fds[0];
  const int daemon_fd = fds[1];

  // Everything the children need, prepared before the fork.
  const char* daemon_output_chars = daemon_output.c_str();
  char** argv = ConvertStringVectorToArgv(args_vector);
  const char* exe_chars = exe.c_str();

  const pid_t child = fork();
  if (child < 0) {
    strel_util::pdie(37, "fork() failed");
  }
  if (child == 0) {
    close(client_fd);
    Daemonize(daemon_output_chars, daemon_fd);
    const pid_t daemon_pid = getpid();
    WriteToFdWithRetryEintr(daemon_fd, &daemon_pid, sizeof(daemon_pid),
                            "cannot communicate server PID to client");
    char ack;
    ReadFromFdWithRetryEintr(
        daemon_fd, &ack, 1,
        "cannot get PID file write acknowledgement from client");
    execv(exe_chars, argv);
    DieAfterFork("Cannot execute daemon");
  }

  delete[] argv;
  close(daemon_fd);
  while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
  pid_t server_pid;
  ReadFromFdWithRetryEintr(client_fd, &server_pid, sizeof(server_pid),
                           "cannot read server PID from server");
  const std::string pid_file = strel_util::JoinPath(server_dir, kServerPidFile);
  if (!strel_util::WriteFile(std::to_string(server_pid), pid_file, 0644)) {
    strel_util::pdie(37, "cannot write PID file");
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
    strel_util::pdie(37, "pipe creation failed");
  }
  const int read_fd = fds[0];
  const int write_fd = fds[1];
  char** argv = ConvertStringVectorToArgv(args_vector);
  const char* exe_chars = exe.c_str();

  const pid_t child = fork();
  if (child < 0) {
    strel_util::pdie(37, "fork() failed");
  }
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
  // Reaped so that repeated probes leave no zombies; the status is not used.
  while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
  if (!read_ok) {
    errno = read_errno;
    strel_util::pdie(37, "Cannot read subprocess output");
  }
  return output;
}

// ---- Search path -------------------------------------------------------

std::string Which(const std::string& executable) {
  const std::string path = GetEnv("PATH");
  if (path.empty()) {
    strel_util::die(36, "Could not get PATH to find %s", executable.c_str());
  }
  size_t begin = 0;
  while (true) {
    const size_t end = path.find(':', begin);
    std::string entry = path.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);
    if (entry.empty()) {
      entry = ".";
    }
    const std::string candidate = strel_util::JoinPath(entry, executable);
    struct stat info;
    if (access(candidate.c_str(), X_OK) == 0 &&
        stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      return candidate;
    }
    if (end == std::string::npos) {
      return "";
    }
    begin = end + 1;
  }
}

}  // namespace strel
