// Tests of the /proc readers with real processes: the start time that
// identifies a server (also for a process whose name would shift the stat
// fields), the identity check against the recorded start time, a process's
// working directory, and the host Java installation found through PATH.
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/main/cpp/strel_util.h"
#include "src/test/cpp/platform_test_util.h"

namespace strel {
namespace {

using platform_test::ExitCode;
using platform_test::ForkedChild;
using platform_test::ProcessGone;
using platform_test::StatFieldsAfterName;
using platform_test::TempDir;
using platform_test::WaitFor;
using platform_test::WriteWholeFile;

// A child that does nothing until it is killed.
int PauseForever() {
  while (true) pause();
  return 0;
}

// A child that changes into `dir` and pauses; returned once it is there.
std::unique_ptr<ForkedChild> ChildWorkingIn(const std::string& dir) {
  int ready[2];
  if (pipe(ready) != 0) return nullptr;
  auto child = std::make_unique<ForkedChild>([&]() {
    if (chdir(dir.c_str()) != 0) return 1;
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) return 1;
    return PauseForever();
  });
  close(ready[1]);
  char byte;
  const bool there = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return there ? std::move(child) : nullptr;
}

std::string Canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved == nullptr ? "" : resolved;
  free(resolved);
  return result;
}

TEST(GetStartTimeTest, ReadsTheTwentySecondStatField) {
  std::string start_time;
  ASSERT_TRUE(GetStartTime(std::to_string(getpid()), &start_time));
  EXPECT_EQ(StatFieldsAfterName(getpid())[19], start_time);
  EXPECT_FALSE(start_time.empty());

  std::string untouched = "unchanged";
  EXPECT_FALSE(GetStartTime("2147483632", &untouched));
  EXPECT_FALSE(GetStartTime("0", &untouched));
  EXPECT_EQ("unchanged", untouched);
}

// A process may name itself with spaces and parentheses; that must not change
// which field is taken as its start time.
TEST(GetStartTimeTest, ProcessNameCannotShiftTheFields) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  ForkedChild child([&]() {
    prctl(PR_SET_NAME, "x) R 1 2 3 4 5");
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) return 1;
    return PauseForever();
  });
  char byte;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  close(ready[1]);
  std::string start_time;
  ASSERT_TRUE(GetStartTime(std::to_string(child.pid()), &start_time));
  std::string own_start_time;
  ASSERT_TRUE(GetStartTime(std::to_string(getpid()), &own_start_time));
  // The child was forked after this process started, so its start time
  // (clock ticks since boot) is at least this process's.
  EXPECT_GE(std::stoull(start_time), std::stoull(own_start_time));
  EXPECT_EQ(StatFieldsAfterName(child.pid())[19], start_time);
}

// Every way a pid can relate to the record in <output_base>/server.
TEST(VerifyServerProcessTest, TrustsOnlyTheRecordedProcess) {
  TempDir output_base;
  const std::string server_dir = output_base.Join("server");
  ASSERT_EQ(0, mkdir(server_dir.c_str(), 0700));
  const std::string record = server_dir + "/server.starttime";

  ForkedChild live(PauseForever);
  ASSERT_TRUE(
      WaitFor([&]() { return !StatFieldsAfterName(live.pid()).empty(); }));
  const std::string live_start = StatFieldsAfterName(live.pid())[19];
  ForkedChild zombie([]() { return 0; });
  ASSERT_TRUE(WaitFor([&]() { return ProcessGone(zombie.pid()); }));
  const std::string zombie_start = StatFieldsAfterName(zombie.pid())[19];

  struct Row {
    const char* name;
    pid_t pid;
    bool write_record;
    std::string recorded;
    bool trusted;
  };
  const Row rows[] = {
      {"live, no record (cannot be told from a reused pid)", live.pid(), false,
       "", false},
      {"live, same start time", live.pid(), true, live_start, true},
      {"live, other start time (pid reused)", live.pid(), true,
       live_start + "1", false},
      {"live, record with newline", live.pid(), true, live_start + "\n", false},
      {"zombie, same start time", zombie.pid(), true, zombie_start, false},
      {"no such process", 2147483632, false, "", false},
      {"pid 0", 0, false, "", false},
      {"negative pid", -1, false, "", false},
  };
  for (const Row& row : rows) {
    unlink(record.c_str());
    if (row.write_record) WriteWholeFile(record, row.recorded);
    EXPECT_EQ(row.trusted, VerifyServerProcess(row.pid, output_base.path()))
        << row.name;
  }
}

TEST(GetProcessCWDTest, ReadsTheWorkingDirectoryOfAnotherProcess) {
  TempDir dir;
  const std::string workspace = Canonical(dir.path()) + "/work space";
  ASSERT_EQ(0, mkdir(workspace.c_str(), 0700));
  const std::unique_ptr<ForkedChild> child = ChildWorkingIn(workspace);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(workspace, GetProcessCWD(child->pid()));

  // A removed directory is shown with the kernel's suffix.
  ASSERT_EQ(0, rmdir(workspace.c_str()));
  EXPECT_EQ(workspace + " (deleted)", GetProcessCWD(child->pid()));

  EXPECT_EQ("", GetProcessCWD(2147483632));
}

// A child whose working directory is "ws (deleted)" under a fresh directory;
// as the directory changes name or is replaced, the answer follows the
// directory, never its name.
TEST(ProcessCwdIsOtherThanTest, JudgesTheDirectoryNotItsName) {
  TempDir dir;
  const std::string root = Canonical(dir.path());
  const std::string workspace = root + "/ws (deleted)";
  const std::string bare = root + "/ws";
  const std::string link = root + "/link";
  ASSERT_EQ(0, mkdir(workspace.c_str(), 0700));
  ASSERT_EQ(0, symlink(workspace.c_str(), link.c_str()));
  const std::unique_ptr<ForkedChild> child = ChildWorkingIn(workspace);
  ASSERT_NE(nullptr, child);
  const int pid = child->pid();

  EXPECT_FALSE(ProcessCwdIsOtherThan(pid, workspace));
  EXPECT_FALSE(ProcessCwdIsOtherThan(pid, link));
  EXPECT_TRUE(ProcessCwdIsOtherThan(pid, root));
  // Nothing is known of a process that is not there: no contradiction.
  EXPECT_FALSE(ProcessCwdIsOtherThan(2147483632, workspace));

  // Renamed to its bare name and deleted, the child's directory reads as
  // the path of the new directory made in its old place.
  ASSERT_EQ(0, rename(workspace.c_str(), bare.c_str()));
  EXPECT_FALSE(ProcessCwdIsOtherThan(pid, bare));
  EXPECT_TRUE(ProcessCwdIsOtherThan(pid, workspace));
  ASSERT_EQ(0, rmdir(bare.c_str()));
  ASSERT_EQ(0, mkdir(workspace.c_str(), 0700));
  ASSERT_EQ(workspace, GetProcessCWD(pid));
  EXPECT_TRUE(ProcessCwdIsOtherThan(pid, workspace));
  EXPECT_TRUE(ProcessCwdIsOtherThan(pid, bare));
}

class DefaultJavabaseTest : public ::testing::Test {
 protected:
  // Runs GetDefaultHostJavabase in a child with the given JAVA_HOME (unset
  // when null) and PATH; its result goes to the child's stdout.
  std::unique_ptr<ForkedChild> Run(const char* java_home,
                                   const std::string& path) {
    return std::make_unique<ForkedChild>([=]() {
      if (java_home == nullptr) {
        unsetenv("JAVA_HOME");
      } else {
        setenv("JAVA_HOME", java_home, 1);
      }
      setenv("PATH", path.c_str(), 1);
      printf("%s", GetDefaultHostJavabase().c_str());
      return 0;
    });
  }

  TempDir dir_;
};

TEST_F(DefaultJavabaseTest, JavaHomeWinsUnchanged) {
  auto child = Run("/opt/some jdk/", "/nonexistent");
  EXPECT_EQ(0, ExitCode(child->Wait()));
  EXPECT_EQ("/opt/some jdk/", child->Stdout());
}

// javac on PATH is a link to a link to the real launcher; the installation
// is the parent of the real bin directory, not of either link.
TEST_F(DefaultJavabaseTest, FollowsAChainOfLinksToTheRealInstallation) {
  const std::string root = Canonical(dir_.path());
  for (const char* sub :
       {"/jdk", "/jdk/bin", "/links", "/links/bin", "/path"}) {
    ASSERT_EQ(0, mkdir((root + sub).c_str(), 0755));
  }
  WriteWholeFile(root + "/jdk/bin/javac", "#!/bin/sh\n");
  ASSERT_EQ(0, chmod((root + "/jdk/bin/javac").c_str(), 0755));
  ASSERT_EQ(
      0, symlink("../../jdk/bin/javac", (root + "/links/bin/javac").c_str()));
  ASSERT_EQ(0, symlink((root + "/links/bin/javac").c_str(),
                       (root + "/path/javac").c_str()));

  for (const char* java_home : {static_cast<const char*>(nullptr), ""}) {
    auto child = Run(java_home, root + "/path");
    EXPECT_EQ(0, ExitCode(child->Wait())) << child->Stderr();
    EXPECT_EQ(root + "/jdk", child->Stdout());
  }
}

TEST_F(DefaultJavabaseTest, NoJavacEndsWith36) {
  auto child = Run(nullptr, dir_.path());
  EXPECT_EQ(36, ExitCode(child->Wait()));
  EXPECT_EQ("Could not find javac\n", child->Stderr());
}

}  // namespace
}  // namespace strel
