// Helpers shared by the option-processing tests: a fresh temporary directory
// that the test may enter, files written into it, environment variables set
// for the duration of a test, and a workspace layout whose system-wide rc
// file lies in the test's directory instead of /etc.
#ifndef QUARN_SRC_TEST_CPP_OPTIONS_TEST_UTIL_H_
#define QUARN_SRC_TEST_CPP_OPTIONS_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/temp_dir.h"

namespace strel {
namespace options_test {

// The shared scratch directory, optionally entered for the test's
// duration, with helpers that fill it.
class ScopedTempDir : public quarn_test::TempDir {
 public:
  explicit ScopedTempDir(bool enter = false) {
    EXPECT_FALSE(path().empty());
    if (enter) {
      char buffer[4096];
      old_cwd_ = getcwd(buffer, sizeof(buffer));
      EXPECT_EQ(chdir(path().c_str()), 0);
    }
  }
  ~ScopedTempDir() {
    if (old_cwd_.has_value()) {
      EXPECT_EQ(chdir(old_cwd_->c_str()), 0);
    }
  }

  // Writes `content` to `relative` (parents created); returns the full path.
  std::string WriteFile(const std::string& relative, const std::string& content,
                        mode_t mode = 0644) const {
    const std::string full = Join(relative);
    std::filesystem::create_directories(
        std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    EXPECT_EQ(chmod(full.c_str(), mode), 0) << full;
    return full;
  }

  std::string MakeDir(const std::string& relative) const {
    const std::string full = Join(relative);
    std::filesystem::create_directories(full);
    return full;
  }

 private:
  std::optional<std::string> old_cwd_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores the
// previous state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value)
      : name_(name) {
    const char* old = getenv(name.c_str());
    if (old != nullptr) {
      old_ = old;
    }
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value.has_value()) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The product's layout with the system-wide rc file moved to a test path.
class TestWorkspaceLayout : public WorkspaceLayout {
 public:
  explicit TestWorkspaceLayout(const std::string& system_rc)
      : system_rc_(system_rc) {}
  std::string SystemWideStrelrcPath() const override { return system_rc_; }

 private:
  std::string system_rc_;
};

}  // namespace options_test
}  // namespace strel

#endif  // QUARN_SRC_TEST_CPP_OPTIONS_TEST_UTIL_H_
