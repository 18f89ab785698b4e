// Helpers shared by the utility and host-service tests: a fresh temporary
// directory per test, running a piece of code in a forked child with its
// standard output and error captured (for code that ends the process, closes
// descriptors or must run as another user), and dropping to "nobody".
#ifndef QUARN_SRC_TEST_CPP_UTIL_UTIL_TEST_UTIL_H_
#define QUARN_SRC_TEST_CPP_UTIL_UTIL_TEST_UTIL_H_

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "src/test/temp_dir.h"

namespace strel_test {

// The uid and gid of "nobody" on Debian.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A fresh directory under $TEST_TMPDIR or /tmp, removed with its contents.
using ScopedTempDir = quarn_test::TempDir;

// How a child ended and what it wrote.
struct ChildOutcome {
  bool exited = false;  // ended by exit(); else killed by `signal`
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `body` in a forked child whose descriptors 1 and 2 go to files; the
// child ends with body's result unless body ends the process itself.
inline ChildOutcome RunInChild(const std::function<int()>& body) {
  ChildOutcome outcome;
  ScopedTempDir dir;
  const std::string out_path = dir.Join("stdout");
  const std::string err_path = dir.Join("stderr");
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(126);
    }
    close(out);
    close(err);
    const int result = body();
    fflush(stdout);
    fflush(stderr);
    _exit(result);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return outcome;
  }
  outcome.exited = WIFEXITED(status);
  outcome.exit_code = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.out = ReadWholeFile(out_path);
  outcome.err = ReadWholeFile(err_path);
  return outcome;
}

// Tests that act as another user need root; elsewhere they skip.
inline bool RunningAsRoot() { return geteuid() == 0; }

// Drops the calling process (a forked child) to nobody, with no
// supplementary groups left over from the caller; true on success.
inline bool DropToNobody() {
  return setgroups(0, nullptr) == 0 && setgid(kNobodyGid) == 0 &&
         setuid(kNobodyUid) == 0;
}

}  // namespace strel_test

#endif  // QUARN_SRC_TEST_CPP_UTIL_UTIL_TEST_UTIL_H_
