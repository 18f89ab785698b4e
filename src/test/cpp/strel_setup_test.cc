// Tests of the set-up steps that decide where the client works: the
// client's own path, the environment handed to the JVM, and the install and
// output bases (which every later step and the server itself rely on).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/install_test_util.h"

namespace strel {
namespace {

using install_test::ScopedGlobals;
using install_test::TempDir;
using install_test::WriteArchive;
using install_test::ZipEntry;

// Restores one environment variable at the end of a test.
class ScopedEnv {
 public:
  // getenv returns a pointer into the environment, which a later setenv or unsetenv may
  // invalidate, so the value is copied. had_value_ keeps "set but empty" apart from "unset", since
  // value_ is empty in both cases.
  explicit ScopedEnv(const char* name) : name_(name) {
    const char* value = getenv(name);
    had_value_ = value != nullptr;
    if (had_value_) value_ = value;
  }
  ~ScopedEnv() {
    // A variable that was set to the empty string is set to it again; one that was unset is
    // removed.
    if (had_value_) {
      setenv(name_.c_str(), value_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  bool had_value_;
  std::string value_;
};

// Resolves links, "." and "..", and returns "" when the path does not exist. With a null buffer
// realpath allocates the result, hence the free, which also accepts null.
std::string Canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : "";
  free(resolved);
  return result;
}

TEST(CheckAndGetBinaryPathTest, Table) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(0, mkdir(dir.Join("bin").c_str(), 0755));
  FILE* f = fopen(dir.Join("bin/quarn").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  ScopedGlobals scoped;
  // The expected paths are built from this cwd. It is made canonical first, because a temporary
  // directory reached through a link would otherwise differ from a resolved result.
  globals->cwd = Canonical(dir.path());
  struct Case {
    const char* argv0;
    std::string expected;
  } cases[] = {
      {"/usr/bin/quarn", "/usr/bin/quarn"},
      {"./bin/../bin/quarn", globals->cwd + "/bin/quarn"},
      {"quarn", globals->cwd + "/quarn"},  // no such file: joined, unresolved
      {"bin/x/../quarn", globals->cwd + "/bin/x/../quarn"},
  };
  // The second row collapses to cwd + "/bin/quarn" because that file exists. The last keeps its
  // "x/.." although bin/quarn exists: bin/x does not, so the path cannot be resolved and is only
  // joined.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CheckAndGetBinaryPath(c.argv0)) << c.argv0;
  }
}

TEST(CheckEnvironmentOrDieTest, RemovesNonEmptyVariablesAndPinsLocale) {
  const char* names[] = {
      "http_proxy", "LD_ASSUME_KERNEL", "LD_PRELOAD", "_JAVA_OPTIONS", "LANG",
      "LANGUAGE",   "LC_ALL",           "LC_CTYPE",   "TEST_TMPDIR"};
  // Held by pointer because a growing vector of plain ScopedEnv objects would copy them and
  // destroy the old ones, and each destructor writes to the environment.
  std::vector<std::unique_ptr<ScopedEnv>> saved;
  for (const char* name : names) saved.emplace_back(new ScopedEnv(name));
  ScopedGlobals scoped;

  setenv("http_proxy", "", 1);
  setenv("LD_ASSUME_KERNEL", "2.6", 1);
  // Unset here so that a value inherited from the test runner cannot add a warning to the exact
  // text compared below.
  unsetenv("LD_PRELOAD");
  setenv("_JAVA_OPTIONS", "-Xmx1g", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  testing::internal::CaptureStderr();
  CheckEnvironmentOrDie();
  const std::string err = testing::internal::GetCapturedStderr();

  // The whole output is compared, so the order of the warnings counts, and replacing LC_ALL must
  // print nothing.
  EXPECT_EQ(
      "WARNING: ignoring LD_ASSUME_KERNEL in environment.\n"
      "WARNING: ignoring _JAVA_OPTIONS in environment.\n",
      err);
  ASSERT_NE(nullptr, getenv("http_proxy"));  // empty: kept, no warning
  EXPECT_EQ(nullptr, getenv("LD_ASSUME_KERNEL"));
  EXPECT_EQ(nullptr, getenv("_JAVA_OPTIONS"));
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE"}) {
    // An unset variable ends the test here, so the comparison below never gets a null pointer.
    ASSERT_NE(nullptr, getenv(name)) << name;
    EXPECT_EQ(ServerLocale(), getenv(name)) << name;
  }
}

TEST(CheckEnvironmentOrDieTest, ReportsTestTmpdir) {
  ScopedEnv saved_tmpdir("TEST_TMPDIR");
  ScopedGlobals scoped;
  // Differs from the "/t" given to TEST_TMPDIR, which shows that the message reports the option
  // and not the variable.
  scoped.options()->output_root = "/some/root";
  setenv("TEST_TMPDIR", "/t", 1);
  testing::internal::CaptureStderr();
  CheckEnvironmentOrDie();
  EXPECT_EQ(
      "INFO: $TEST_TMPDIR defined: output root default is '/some/root'.\n",
      testing::internal::GetCapturedStderr());
}

// A fixture with a fake client executable (an archive with an install key)
// and an output user root in a fresh directory.
class ComputeBaseDirectoriesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    self_path_ = dir_.Join("quarn");
    // The key is stored with a trailing newline, while the tests expect install_md5 without it, so
    // reading the key has to strip it.
    ASSERT_TRUE(WriteArchive(
        self_path_,
        {ZipEntry{"server.jar", "jar"},
         ZipEntry{"install_base_key",
                  std::string(install_test::TestInstallKey()) + "\n"}}));
    // The directory is resolved before "/root" is appended: root does not exist yet, and Canonical
    // would return "" for the whole path.
    root_ = Canonical(dir_.path()) + "/root";
    scoped_.options()->output_user_root = root_;
  }

  TempDir dir_;
  ScopedGlobals scoped_;
  std::string self_path_;
  std::string root_;
};

TEST_F(ComputeBaseDirectoriesTest, OutsideWorkspaceUsesDigestOfEmptyPath) {
  globals->workspace = "";
  ComputeBaseDirectories(scoped_.layout(), self_path_);
  StartupOptions* options = globals->options;
  // Without a workspace batch mode is switched on; the next test, which has one, expects it off.
  EXPECT_TRUE(options->batch);
  EXPECT_EQ(root_ + "/install/" + install_test::TestInstallKey(),
            options->install_base);
  EXPECT_EQ(root_ + "/d41d8cd98f00b204e9800998ecf8427e", options->output_base);
  EXPECT_TRUE(S_ISDIR([&] {
    struct stat st;
    stat(options->output_base.c_str(), &st);
    return st.st_mode;
  }()));
  EXPECT_EQ(options->output_base + "/server/jvm.out", globals->jvm_log_file);
  // The list follows the order of the archive and includes the key file itself.
  EXPECT_EQ(std::vector<std::string>({"server.jar", "install_base_key"}),
            globals->extracted_binaries);
  EXPECT_EQ(install_test::TestInstallKey(), globals->install_md5);
}

TEST_F(ComputeBaseDirectoriesTest, GivenBasesAreKeptAndOutputBaseResolved) {
  const std::string workspace = Canonical(dir_.path()) + "/ws";
  ASSERT_EQ(0, mkdir(workspace.c_str(), 0755));
  FILE* f = fopen((workspace + "/WORKSPACE").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  ASSERT_EQ(0, mkdir(dir_.Join("real").c_str(), 0755));
  ASSERT_EQ(0, symlink(dir_.Join("real").c_str(), dir_.Join("link").c_str()));
  globals->workspace = workspace;
  globals->options->install_base = "/given/install";
  // "ob" does not exist yet, so the link has to be resolved although the last component is
  // missing: link/ob becomes real/ob.
  globals->options->output_base = dir_.Join("link") + "/ob";

  ComputeBaseDirectories(scoped_.layout(), self_path_);
  EXPECT_FALSE(globals->options->batch);
  EXPECT_EQ("/given/install", globals->options->install_base);
  EXPECT_EQ(Canonical(dir_.Join("real")) + "/ob",
            globals->options->output_base);
  // The key is still read from the archive when the install base is given.
  EXPECT_EQ(install_test::TestInstallKey(), globals->install_md5);
}

// What the client makes is its own: a new output base is 0700 and the
// directories made above it 0755, whatever the umask; one an older client
// left at 0755 is narrowed; the directories above an install base about
// to be extracted are made, the install base itself is left to the
// extraction.
TEST_F(ComputeBaseDirectoriesTest, BasesAndTheWayToThemAreMadeAsTheirOwn) {
  // Gives the permission bits without the file type, or 0 when stat fails, so 0 below stands for a
  // path that is absent.
  auto mode_of = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // With a umask of 0 a directory keeps exactly the mode it was asked for; under 022 a request for
  // 0777 would pass as 0755. The umask belongs to the whole process, so it is put back before the
  // first check.
  const mode_t old_umask = umask(0);
  globals->workspace = "";
  globals->options->output_base = root_ + "/a/b/base";
  globals->options->install_base = root_ + "/i/j/install";
  ComputeBaseDirectories(scoped_.layout(), self_path_);
  umask(old_umask);
  EXPECT_EQ(0700u, mode_of(root_ + "/a/b/base"));
  EXPECT_EQ(0755u, mode_of(root_ + "/a/b"));
  EXPECT_EQ(0755u, mode_of(root_ + "/a"));
  EXPECT_EQ(0755u, mode_of(root_ + "/i/j"));
  EXPECT_EQ(0u, mode_of(root_ + "/i/j/install"));

  // The base now exists, so the second call has to narrow its mode instead of creating it.
  ASSERT_EQ(0, chmod((root_ + "/a/b/base").c_str(), 0755));
  ComputeBaseDirectories(scoped_.layout(), self_path_);
  EXPECT_EQ(0700u, mode_of(root_ + "/a/b/base"));
}

TEST_F(ComputeBaseDirectoriesTest, OutputBaseThatIsAFileIsFatal) {
  FILE* f = fopen(dir_.Join("file").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  globals->options->output_base = dir_.Join("file");
  // The call runs in a child process, so its exit does not end the test run. The pattern uses ".*"
  // because the temporary directory's name varies.
  EXPECT_EXIT(ComputeBaseDirectories(scoped_.layout(), self_path_),
              testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
              "Error: Output base directory '.*/file' could not be created. "
              "It exists but is not a directory.");
}

}  // namespace
}  // namespace strel
