// The one scratch directory helper of the unit tests: a fresh directory
// under $TMPDIR (or /tmp) for one test, with its canonical path, removed with
// everything in it when the test ends, including entries the test made
// unreadable or unwritable and trees deeper than PATH_MAX.
#ifndef QUARN_SRC_TEST_TEMP_DIR_H_
#define QUARN_SRC_TEST_TEMP_DIR_H_

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quarn_test {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
        "/quarn_test.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return;
    // Canonical, so that paths compare equal to what realpath yields.
    char* canonical = realpath(buffer.data(), nullptr);
    path_ = canonical != nullptr ? canonical : buffer.data();
    free(canonical);
  }
  ~TempDir() {
    if (path_.empty()) return;
    Run("/bin/chmod", "-R", "u+rwx");
    Run("/bin/rm", "-rf", "--");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  // The system tools cope with every tree a test can leave; no shell, so
  // the path is never parsed.
  void Run(const char* tool, const char* flag, const char* flag2) const {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(tool, tool, flag, flag2, path_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
  std::string path_;
};

}  // namespace quarn_test

#endif  // QUARN_SRC_TEST_TEMP_DIR_H_
