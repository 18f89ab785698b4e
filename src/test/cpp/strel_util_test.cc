// Tests of the portable platform helpers: Java version parsing and
// comparison, the version probe of a real launcher, the recorded start time
// of a server, and the wait for a server process with its warnings.
#include "src/main/cpp/strel_util.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/cpp/platform_test_util.h"

namespace strel {
namespace {

using platform_test::ForkedChild;
using platform_test::ProcessGone;
using platform_test::ReadWholeFile;
using platform_test::StatFieldsAfterName;
using platform_test::TempDir;
using platform_test::WaitFor;
using platform_test::WriteWholeFile;

// The launcher output formats of real JDKs, and texts that are not one.
TEST(ReadJvmVersionTest, ExtractsTheQuotedVersion) {
  struct Row {
    const char* output;
    const char* version;
  };
  const Row rows[] = {
      {"java version \"1.8.0_131\"\nJava(TM) SE Runtime Environment\n",
       "1.8.0_131"},
      {"openjdk version \"11.0.2\" 2019-01-15\nOpenJDK Runtime Environment\n",
       "11.0.2"},
      {"Picked up JAVA_TOOL_OPTIONS: x\nopenjdk version \"17.0.9\"", "17.0.9"},
      {"no marker here", ""},
      {"", ""},
      {"version 1.8", ""},
      {"java version \"21-ea", "21-ea"},
      {"java version \"\"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.version, ReadJvmVersion(row.output))
        << "output: " << row.output;
  }
}

TEST(CheckJavaVersionIsAtLeastTest, ComparesComponentByComponent) {
  struct Row {
    const char* version;
    const char* minimum;
    bool at_least;
  };
  const Row rows[] = {
      {"1.8.0_131", "1.8", true}, {"1.7.0_80", "1.8", false},
      {"9", "1.8", true},         {"1.8", "1.8.0", true},
      {"1.8", "1.8.1", false},    {"1.8.0_131", "1.8.0", true},
      {"11.0.2", "11", true},     {"17", "8", true},
      {"8", "17", false},         {"1.8", "1.8.0.0", true},
      {"1.8", "1.8.00", false},   {"", "0", true},
      {"", "1", false},           {"abc", "0", true},
      {"10", "9.9", true},        {"1.10", "1.9", true},
      {"99999999999", "1", true}, {"17.0.9", "17.0.10", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.at_least, CheckJavaVersionIsAtLeast(row.version, row.minimum))
        << row.version << " against " << row.minimum;
  }
}

TEST(JavaNamesTest, SharedLibraryAndLauncherPath) {
  EXPECT_TRUE(IsSharedLibrary("libunix.so"));
  EXPECT_TRUE(IsSharedLibrary(".so"));
  EXPECT_FALSE(IsSharedLibrary("libunix.so.1"));
  EXPECT_FALSE(IsSharedLibrary("so"));
  EXPECT_FALSE(IsSharedLibrary("libunix.dylib"));
  EXPECT_EQ("bin/java", GetJavaBinaryUnderJavabase());
}

// The host's JDK answers the probe; a launcher that prints no version, or
// does not exist, gives the empty version.
TEST(GetJvmVersionTest, AsksARealLauncher) {
  const std::string java = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
  if (access(java.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no JDK 17 at " << java;
  }
  const std::string version = GetJvmVersion(java);
  EXPECT_THAT(version, ::testing::StartsWith("17"));
  EXPECT_TRUE(CheckJavaVersionIsAtLeast(version, "1.8"));

  TempDir dir;
  const std::string fake = dir.Join("java");
  WriteWholeFile(fake, "#!/bin/sh\necho \"args: $0 $*\" >&2\n");
  chmod(fake.c_str(), 0755);
  EXPECT_EQ("", GetJvmVersion(fake));
  EXPECT_EQ("", GetJvmVersion(dir.Join("missing")));
}

class ServerIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    server_dir_ = dir_.Join("server");
    ASSERT_EQ(0, mkdir(server_dir_.c_str(), 0700));
  }

  TempDir dir_;
  std::string server_dir_;
};

TEST_F(ServerIdentityTest, RecordsTheKernelStartTimeWithoutNewline) {
  WriteSystemSpecificProcessIdentifier(server_dir_, getpid());
  const std::string recorded = ReadWholeFile(server_dir_ + "/server.starttime");
  EXPECT_EQ(StatFieldsAfterName(getpid())[19], recorded);
  struct stat info;
  ASSERT_EQ(0, stat((server_dir_ + "/server.starttime").c_str(), &info));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0644u & ~mask, info.st_mode & 0777u);
  EXPECT_TRUE(VerifyServerProcess(getpid(), dir_.path()));
}

TEST_F(ServerIdentityTest, UnknownProcessEndsWith36) {
  ForkedChild child([&]() {
    WriteSystemSpecificProcessIdentifier(server_dir_, 0x7ffffff0);
    return 0;
  });
  EXPECT_EQ(36, platform_test::ExitCode(child.Wait()));
  EXPECT_THAT(child.Stderr(),
              ::testing::StartsWith(
                  "Error: Cannot get start time of process 2147483632: "));
}

TEST_F(ServerIdentityTest, UnwritableServerDirEndsWith36) {
  const std::string missing = dir_.Join("no/such/dir");
  ForkedChild child([&]() {
    WriteSystemSpecificProcessIdentifier(missing, getpid());
    return 0;
  });
  EXPECT_EQ(36, platform_test::ExitCode(child.Wait()));
  EXPECT_THAT(child.Stderr(),
              ::testing::StartsWith("Error: Cannot write start time in "
                                    "server dir " +
                                    missing + ": "));
}

// A process that is already gone is not waited for.
TEST_F(ServerIdentityTest, AwaitOfAGoneProcessReturnsAtOnce) {
  ForkedChild child([]() { return 0; });
  child.Wait();
  EXPECT_TRUE(AwaitServerProcessTermination(child.pid(), dir_.path(), 60));
}

// A process that ends while being waited for ends the wait with true.
TEST_F(ServerIdentityTest, AwaitReturnsWhenTheProcessEnds) {
  ForkedChild child([]() {
    pause();
    return 0;
  });
  ASSERT_TRUE(WaitFor([&]() { return !ProcessGone(child.pid()); }));
  kill(child.pid(), SIGTERM);
  // The zombie counts as ended, so the wait need not reap it first.
  EXPECT_TRUE(AwaitServerProcessTermination(child.pid(), dir_.path(), 60));
  child.Wait();
}

// The whole schedule of a 60-second wait on a process that never ends, run
// with 20 ms "seconds": each warning exactly once, in order, then the INFO
// line and false. The output goes to a forked child's stderr.
TEST_F(ServerIdentityTest, AwaitGivesEachWarningOnceThenGivesUp) {
  ForkedChild sleeper([]() {
    pause();
    return 0;
  });
  const pid_t pid = sleeper.pid();
  WriteSystemSpecificProcessIdentifier(server_dir_, pid);
  ForkedChild waiter([&]() {
    return AwaitServerProcessTermination(pid, dir_.path(), 60, 20) ? 1 : 0;
  });
  EXPECT_EQ(0, platform_test::ExitCode(waiter.Wait()));
  const std::string expected =
      "WARNING: Waiting for server process to terminate (waited 5 seconds, "
      "waiting at most 60)\n"
      "WARNING: Waiting for server process to terminate (waited 10 seconds, "
      "waiting at most 60)\n"
      "WARNING: Waiting for server process to terminate (waited 30 seconds, "
      "waiting at most 60)\n"
      "INFO: Waited 60 seconds for server process (pid=" +
      std::to_string(pid) + ") to terminate.\n";
  EXPECT_EQ(expected, waiter.Stderr());
  EXPECT_FALSE(ProcessGone(pid));
}

// A 10-second limit ends the wait before the 30-second checkpoint.
TEST_F(ServerIdentityTest, ShortWaitStopsBeforeLaterWarnings) {
  ForkedChild sleeper([]() {
    pause();
    return 0;
  });
  const pid_t pid = sleeper.pid();
  WriteSystemSpecificProcessIdentifier(server_dir_, pid);
  ForkedChild waiter([&]() {
    return AwaitServerProcessTermination(pid, dir_.path(), 10, 20) ? 1 : 0;
  });
  EXPECT_EQ(0, platform_test::ExitCode(waiter.Wait()));
  const std::string stderr_text = waiter.Stderr();
  EXPECT_THAT(stderr_text, ::testing::HasSubstr("(waited 5 seconds, waiting "
                                                "at most 10)\n"));
  EXPECT_THAT(stderr_text, ::testing::Not(::testing::HasSubstr("waited 30")));
  EXPECT_THAT(stderr_text,
              ::testing::EndsWith("INFO: Waited 10 seconds for server process "
                                  "(pid=" +
                                  std::to_string(pid) + ") to terminate.\n"));
}

TEST(LogWaitTest, WritesTheWarningLine) {
  ForkedChild child([]() {
    LogWait(5, 60);
    return 0;
  });
  child.Wait();
  EXPECT_EQ(
      "WARNING: Waiting for server process to terminate (waited 5 seconds, "
      "waiting at most 60)\n",
      child.Stderr());
}

}  // namespace
}  // namespace strel
