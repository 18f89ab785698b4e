// Helpers for the tests of the platform services, which run real processes:
// a fresh temporary directory, a forked child whose standard streams go to
// files the test can read while it runs, a child that waits to be killed, a
// one-shot notice between two processes, waiting on a condition with a
// generous bound, and reading another process's /proc/<pid>/stat fields.
#ifndef QUARN_SRC_TEST_CPP_PLATFORM_TEST_UTIL_H_
#define QUARN_SRC_TEST_CPP_PLATFORM_TEST_UTIL_H_

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "src/test/temp_dir.h"

namespace strel {
namespace platform_test {

// How long a test waits for a condition before it gives up.
constexpr int kWaitLimitMilliseconds = 20000;

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteWholeFile(const std::string& path,
                           const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Polls condition every 10 ms; true as soon as it holds, false after
// timeout_ms.
inline bool WaitFor(const std::function<bool()>& condition,
                    int timeout_ms = kWaitLimitMilliseconds) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (condition()) return true;
    struct timespec ten_ms = {0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
  }
  return condition();
}

// The fields of /proc/<pid>/stat after the command name: index 0 is the
// state (field 3), 1 the parent, 2 the process group, 3 the session, 19 the
// start time. Empty when there is no such process.
inline std::vector<std::string> StatFieldsAfterName(pid_t pid) {
  const std::string content =
      ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const size_t name_end = content.rfind(')');
  if (name_end == std::string::npos) return fields;
  std::istringstream in(content.substr(name_end + 1));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// True when pid names no process or a zombie (which has ended: an orphan
// re-parented to a reaper that never reaps stays one).
inline bool ProcessGone(pid_t pid) {
  const std::vector<std::string> fields = StatFieldsAfterName(pid);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// The real path of `path`, "" when it cannot be resolved.
inline std::string Canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved == nullptr ? "" : resolved;
  free(resolved);
  return result;
}

// A child that does nothing until it is killed.
inline int PauseForever() {
  while (true) pause();
  return 0;
}

// One-shot notification between two processes over a pipe.
class Notice {
 public:
  Notice() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Notice() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  void Give() {
    char byte = 'n';
    if (write(fds_[1], &byte, 1) != 1) _exit(121);
  }
  // Waits for the notice, within the tests' bound.
  bool Take() {
    struct pollfd ready = {fds_[0], POLLIN, 0};
    if (poll(&ready, 1, kWaitLimitMilliseconds) != 1) {
      return false;
    }
    char byte;
    return read(fds_[0], &byte, 1) == 1;
  }

 private:
  int fds_[2];
};

// A fresh directory under TEST_TMPDIR or /tmp, removed with its content.
using TempDir = quarn_test::TempDir;

// A forked child running a function, with stdin on /dev/null and stdout and
// stderr in files of a private directory. The function's result is the
// child's exit status. The destructor kills and reaps a child still running.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    out_path_ = dir_.Join("stdout");
    err_path_ = dir_.Join("stderr");
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out =
          open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err =
          open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) _exit(120);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      close(in);
      close(out);
      close(err);
      const int status = body();
      fflush(stdout);
      fflush(stderr);
      _exit(status);
    }
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadWholeFile(out_path_); }
  std::string Stderr() const { return ReadWholeFile(err_path_); }

  // Waits until the child's stderr contains text; false after the bound.
  bool WaitForStderr(const std::string& text) const {
    return WaitFor([&]() { return Stderr().find(text) != std::string::npos; });
  }

  // Reaps the child and returns its wait status.
  int Wait() {
    if (!reaped_) {
      while (waitpid(pid_, &status_, 0) == -1) {
        if (errno != EINTR) {
          status_ = -1;
          break;
        }
      }
      reaped_ = true;
    }
    return status_;
  }

 private:
  TempDir dir_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The exit code of a wait status that says the child exited, or -1.
inline int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The signal of a wait status that says the child was killed, or 0.
inline int TermSignal(int status) {
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace platform_test
}  // namespace strel

#endif  // QUARN_SRC_TEST_CPP_PLATFORM_TEST_UTIL_H_
