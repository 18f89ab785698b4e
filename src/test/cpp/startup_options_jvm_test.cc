// Tests of JVM selection: which Java home runs the server, the usability
// check of the installation (against the machine's real JDK as well as
// broken ones made here), and the JVM arguments the options contribute.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/options_test_util.h"
#include "src/test/quote.h"

namespace strel {
namespace {

using options_test::ScopedEnv;
using options_test::ScopedTempDir;

// The machine's JDK: two levels above the real javac on PATH.
std::string RealJavaHome() {
  // With a null second argument realpath allocates the result, which is why it is freed below. It
  // follows every link, so the tests get the JDK's own directory and not the default-java alias. A
  // machine without that file gives null, and the caller sees an empty string.
  char* resolved = realpath("/usr/lib/jvm/default-java/bin/javac", nullptr);
  if (resolved == nullptr) {
    return "";
  }
  std::string path = resolved;
  free(resolved);
  // Cuts at the last "/bin/javac": "/usr/lib/jvm/x/bin/javac" becomes "/usr/lib/jvm/x". If the
  // links led to a file of another name, rfind would find nothing and the whole path would come
  // back.
  return path.substr(0, path.rfind("/bin/javac"));
}

class StartupOptionsJvmTest : public testing::Test {
 protected:
  StartupOptionsJvmTest()
      : test_tmpdir_("TEST_TMPDIR", std::nullopt),
        user_("USER", std::string("builder")),
        options_(std::make_unique<StartupOptions>(&layout_)) {}

  // A fake Java home under tmp_ with a launcher of the given mode and the
  // given extra files.
  std::string MakeJavaHome(const std::string& name, mode_t launcher_mode,
                           const std::vector<std::string>& files) {
    // The mode is what the cases vary: 0755 passes as a launcher, 0644 makes one that exists but
    // cannot be executed.
    tmp_.WriteFile(name + "/bin/java", "#!/bin/sh\n", launcher_mode);
    // The extra files are empty, so a home accepted with them shows that the class library's
    // contents are not looked at.
    for (const std::string& file : files) {
      tmp_.WriteFile(name + "/" + file, "");
    }
    return tmp_.Join(name);
  }

  // The order of these members matters: they are built from top to bottom, so both environment
  // variables are in place before options_ is constructed, and layout_, whose address options_ is
  // given, is built before it and destroyed after it.
  ScopedEnv test_tmpdir_;
  ScopedEnv user_;
  ScopedTempDir tmp_;
  WorkspaceLayout layout_;
  std::unique_ptr<StartupOptions> options_;
};

TEST_F(StartupOptionsJvmTest, RealJdkIsAccepted) {
  const std::string java_home = RealJavaHome();
  ASSERT_FALSE(java_home.empty()) << "no JDK on this machine";
  // A current JDK has a runtime image instead of rt.jar.
  ASSERT_EQ(access((java_home + "/lib/modules").c_str(), R_OK), 0);
  // Without rt.jar here, acceptance below can only rest on lib/modules.
  ASSERT_NE(access((java_home + "/lib/rt.jar").c_str(), F_OK), 0);

  options_->host_javabase = java_home;
  EXPECT_EQ(options_->GetJvm(), java_home + "/bin/java");

  // Also when found as the host default through JAVA_HOME.
  ScopedEnv java_home_env("JAVA_HOME", java_home);
  // A second object is needed because options_ already has host_javabase set, and an explicit home
  // wins over JAVA_HOME.
  StartupOptions defaults(&layout_);
  // Nothing is created under this install base, so the search for an embedded runtime finds none
  // and goes on to JAVA_HOME.
  defaults.install_base = tmp_.Join("install");
  EXPECT_EQ(defaults.GetHostJavabase(), java_home);
  EXPECT_EQ(defaults.default_host_javabase, java_home);
  EXPECT_EQ(defaults.GetJvm(), java_home + "/bin/java");
}

TEST_F(StartupOptionsJvmTest, GetHostJavabasePrefersExplicitThenEmbedded) {
  ScopedEnv java_home_env("JAVA_HOME", std::string("/host/jdk"));
  options_->install_base = tmp_.Join("install");
  // No embedded runtime: the host default, cached.
  EXPECT_EQ(options_->GetHostJavabase(), "/host/jdk");
  EXPECT_EQ(options_->default_host_javabase, "/host/jdk");

  const std::string embedded =
      MakeJavaHome("install/_embedded_binaries/embedded_tools/jdk", 0755, {});
  // A new object has no cached default yet, so the "/host/jdk" that options_ stored before the
  // embedded launcher existed cannot affect the answer.
  StartupOptions with_embedded(&layout_);
  with_embedded.install_base = tmp_.Join("install");
  EXPECT_EQ(with_embedded.GetHostJavabase(), embedded);
  // Only a home set through host_javabase counts as explicit; finding an embedded one leaves this
  // empty.
  EXPECT_EQ(with_embedded.GetExplicitHostJavabase(), "");

  // The explicit home is returned as given, ahead of the embedded one that was just found. The
  // test does not create it: whether a home is usable is decided in GetJvm.
  with_embedded.host_javabase = "/opt/jdk";
  EXPECT_EQ(with_embedded.GetHostJavabase(), "/opt/jdk");
  EXPECT_EQ(with_embedded.GetExplicitHostJavabase(), "/opt/jdk");

  // An embedded launcher that cannot be executed does not count.
  tmp_.WriteFile("install2/_embedded_binaries/embedded_tools/jdk/bin/java", "",
                 0644);
  StartupOptions not_executable(&layout_);
  not_executable.install_base = tmp_.Join("install2");
  EXPECT_EQ(not_executable.GetHostJavabase(), "/host/jdk");
}

TEST_F(StartupOptionsJvmTest, ClassLibraryForms) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
  };
  // Each home holds just one of the three files, so each is shown to be enough by itself.
  const Row rows[] = {
      {"modules", {"lib/modules"}},
      {"rt", {"lib/rt.jar"}},
      {"jre_rt", {"jre/lib/rt.jar"}},
  };
  for (const Row& row : rows) {
    // The same options_ serves all rows, so GetJvm has to follow a changed host_javabase and not
    // repeat an earlier answer.
    options_->host_javabase = MakeJavaHome(row.name, 0755, row.files);
    EXPECT_EQ(options_->GetJvm(), options_->host_javabase + "/bin/java")
        << row.name;
  }
}

// Each unusable Java home ends the client with exit code 1, the old first
// line, and a second line naming where the path came from, whether it was
// given with --host_javabase or found through JAVA_HOME.
TEST_F(StartupOptionsJvmTest, UnusableInstallationsEndTheClient) {
  // Each broken home has a single defect, so the message can have only one cause: this one has its
  // class library but no execute bit, the next an executable launcher but no class library.
  const std::string noexec = MakeJavaHome("noexec", 0644, {"lib/modules"});
  const std::string nolib = MakeJavaHome("nolib", 0755, {"lib/other"});
  // A directory named like the class library is not one.
  tmp_.MakeDir("dirlib/lib/modules");
  // Adds the launcher beside the lib/modules directory made above. A directory can pass a plain
  // access check, so the client also has to look at the file type.
  const std::string dirlib = MakeJavaHome("dirlib", 0755, {});
  const std::string absent = tmp_.Join("absent");
  struct Row {
    std::string name;
    std::string javabase;
    std::string first_line;
  };
  const std::vector<Row> rows = {
      {"absent", absent, "Couldn't find java at '" + absent + "/bin/java'."},
      {"not executable", noexec,
       "Java at '" + noexec +
           "/bin/java' exists but is not executable: (error: 13): "
           "Permission denied"},
      {"no class library", nolib,
       "Problem with java installation: couldn't find/access rt.jar or "
       "lib/modules in " +
           nolib},
      {"class library is a directory", dirlib,
       "Problem with java installation: couldn't find/access rt.jar or "
       "lib/modules in " +
           dirlib},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartupOptions explicit_home(&layout_);
    explicit_home.install_base = tmp_.Join("install");
    explicit_home.host_javabase = row.javabase;
    // EXPECT_EXIT runs GetJvm in a child process, so the loop survives the exit. The "^" and "$"
    // make the pattern cover all of the child's stderr, so an extra line before or after the two
    // expected ones fails the test.
    EXPECT_EXIT(explicit_home.GetJvm(), testing::ExitedWithCode(1),
                "^" +
                    quarn_test::Quote(row.first_line +
                                      "\nThat path comes from "
                                      "--host_javabase=" +
                                      row.javabase + ".\n") +
                    "$");

    // Lasts until the end of this pass of the loop, so the next row starts with the earlier value
    // again.
    ScopedEnv java_home("JAVA_HOME", row.javabase);
    // With host_javabase left unset, the same path now arrives through JAVA_HOME. The first line
    // must stay the same and only the second, with its advice, differs.
    StartupOptions from_env(&layout_);
    from_env.install_base = tmp_.Join("install");
    EXPECT_EXIT(from_env.GetJvm(), testing::ExitedWithCode(1),
                "^" +
                    quarn_test::Quote(
                        row.first_line +
                        "\nThat path comes from JAVA_HOME=" + row.javabase +
                        "; point JAVA_HOME at a JDK, or unset it to "
                        "use the javac on PATH.\n") +
                    "$");
  }
}

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened reads
// as an empty string, not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST_F(StartupOptionsJvmTest, AddJVMArgumentsWritesTheLoggingConfiguration) {
  options_->output_base = tmp_.MakeDir("o");
  // An existing file has to be replaced as a whole; the exact comparison below would show anything
  // left of it.
  tmp_.WriteFile("o/javalog.properties", "old content that is longer\n");
  std::vector<std::string> result = {"-Xfirst"};
  std::string error;
  EXPECT_EQ(options_->AddJVMArguments("/ignored", &result, {"-Xuser"}, &error),
            0);
  const std::string config = tmp_.Join("o/javalog.properties");
  // The one new argument goes after what was already in the vector, and "-Xuser" is not copied
  // into it by this call.
  EXPECT_EQ(result,
            (std::vector<std::string>{
                "-Xfirst", "-Djava.util.logging.config.file=" + config}));
  EXPECT_EQ(ReadAll(config),
            "handlers=java.util.logging.FileHandler\n"
            ".level=INFO\n"
            "java.util.logging.FileHandler.level=INFO\n"
            "java.util.logging.FileHandler.pattern=" +
                tmp_.Join("o/java.log") +
                "\n"
                "java.util.logging.FileHandler.limit=1024000\n"
                "java.util.logging.FileHandler.count=1\n"
                "java.util.logging.FileHandler.formatter="
                "com.oxmar.devtools.build.lib.util.SingleLineFormatter\n");
  struct stat info;
  ASSERT_EQ(stat(config.c_str(), &info), 0);
  // The mask 07777 drops the file type and keeps the permission and special bits, so the mode must
  // be exactly 0644.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// The file is left alone only when it is already exactly what would be
// written; any other file in its place (other bytes, a link, a file others
// may write) is replaced as before.
TEST_F(StartupOptionsJvmTest,
       LoggingConfigurationIsRewrittenOnlyWhenNotAsWritten) {
  options_->output_base = tmp_.MakeDir("o");
  const std::string config = tmp_.Join("o/javalog.properties");
  std::vector<std::string> result;
  std::string error;
  ASSERT_EQ(options_->AddJVMArguments("", &result, {}, &error), 0);
  // The client's own output is the reference here, so the cases below can plant identical bytes
  // and differ only in mode or file type.
  const std::string written = ReadAll(config);
  // An old time on the file shows whether it was replaced.
  const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, config.c_str(), old_times, 0), 0);

  ASSERT_EQ(options_->AddJVMArguments("", &result, {}, &error), 0);
  struct stat again;
  // An untouched file still has the planted time of 1000 seconds after the epoch, which a fresh
  // write could not leave.
  ASSERT_EQ(lstat(config.c_str(), &again), 0);
  EXPECT_EQ(again.st_mtime, 1000) << "a file already as written was replaced";

  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"other bytes", [&] { tmp_.WriteFile("o/javalog.properties", "x\n"); }},
      {"the same bytes, writable by the group",
       [&] {
         tmp_.WriteFile("o/javalog.properties", written);
         // The bytes match, so only the group write bit, 0664 against 0644, can cause the
         // replacement.
         ASSERT_EQ(chmod(config.c_str(), 0664), 0);
       }},
      {"a link to a file with the same bytes",
       [&] {
         tmp_.WriteFile("elsewhere", written);
         // symlink fails when the name is taken, so the regular file has to go first.
         ASSERT_EQ(unlink(config.c_str()), 0);
         ASSERT_EQ(symlink(tmp_.Join("elsewhere").c_str(), config.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    ASSERT_EQ(options_->AddJVMArguments("", &result, {}, &error), 0);
    struct stat after;
    // lstat looks at the name itself. With stat, a link left in place would pass as the regular
    // file it points to.
    ASSERT_EQ(lstat(config.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadAll(config), written);
  }
  EXPECT_EQ(ReadAll(tmp_.Join("elsewhere")), written);
}

TEST_F(StartupOptionsJvmTest, UnwritableLoggingConfigurationIsReported) {
  // The parent directory is never made, so creating the file fails with "No such file or
  // directory".
  options_->output_base = tmp_.Join("missing/o");
  std::vector<std::string> result;
  std::string error;
  testing::internal::CaptureStderr();
  // The failure is only a warning: the call still returns 0, but adds no argument, so the JVM is
  // not pointed at a configuration file that does not exist.
  EXPECT_EQ(options_->AddJVMArguments("", &result, {}, &error), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't write logging file " +
                tmp_.Join("missing/o/javalog.properties") +
                ": No such file or directory\n");
  EXPECT_TRUE(result.empty());
}

TEST_F(StartupOptionsJvmTest, FixedArguments) {
  std::vector<std::string> result;
  options_->AddJVMArgumentPrefix("/jdk", &result);
  EXPECT_TRUE(result.empty());
  // The directory and the jar name are joined into one path after "-jar", while the prefix step
  // above added nothing.
  options_->AddJVMArgumentSuffix("/i/_embedded_binaries", "server.jar",
                                 &result);
  EXPECT_EQ(result, (std::vector<std::string>{
                        "-jar", "/i/_embedded_binaries/server.jar"}));
  // The executable is the given java path unchanged; the jar name plays no part in it.
  EXPECT_EQ(options_->GetExe("/jdk/bin/java", "server.jar"), "/jdk/bin/java");
}

}  // namespace
}  // namespace strel
