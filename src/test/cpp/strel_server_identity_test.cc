// Tests of server identity with real processes: the start time that
// identifies a server (also for a process whose name would shift the stat
// fields), the identity check against the recorded start time, a process's
// working directory, the record written at start, the wait for a server
// with its warnings, killing only a server that is ours, and believing only
// the user's own server files.
#include "src/main/cpp/strel_server_identity.h"

#include <signal.h>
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
#include "src/test/cpp/platform_test_util.h"

namespace strel {
namespace {

using platform_test::Canonical;
using platform_test::ExitCode;
using platform_test::ForkedChild;
using platform_test::PauseForever;
using platform_test::ProcessGone;
using platform_test::ReadWholeFile;
using platform_test::StatFieldsAfterName;
using platform_test::TempDir;
using platform_test::TermSignal;
using platform_test::WaitFor;
using platform_test::WriteWholeFile;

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

// The whole schedule of a wait on a process that never ends, run with 40 ms
// "seconds", as each limit shows it: every warning whose checkpoint comes
// up to the limit exactly once, in order, then the INFO line and false. A
// poll is 100 ms; the first checkpoint after each limit is many polls later,
// so a slow machine cannot add a line. The output goes to a forked child's
// stderr.
TEST_F(ServerIdentityTest, AwaitWarnsAtEachCheckpointBeforeTheLimit) {
  ForkedChild sleeper([]() {
    pause();
    return 0;
  });
  const pid_t pid = sleeper.pid();
  WriteSystemSpecificProcessIdentifier(server_dir_, pid);
  const auto warning = [](int waited, int limit) {
    return "WARNING: Waiting for server process to terminate (waited " +
           std::to_string(waited) + " seconds, waiting at most " +
           std::to_string(limit) + ")\n";
  };
  const auto gave_up = [pid](int limit) {
    return "INFO: Waited " + std::to_string(limit) +
           " seconds for server process (pid=" + std::to_string(pid) +
           ") to terminate.\n";
  };
  struct Row {
    unsigned int limit;
    std::string stderr_text;
  };
  const Row rows[] = {
      {10, warning(5, 10) + warning(10, 10) + gave_up(10)},
      {60, warning(5, 60) + warning(10, 60) + warning(30, 60) + gave_up(60)},
  };
  for (const Row& row : rows) {
    ForkedChild waiter([&]() {
      return AwaitServerProcessTermination(pid, dir_.path(), row.limit, 40) ? 1
                                                                            : 0;
    });
    EXPECT_EQ(0, platform_test::ExitCode(waiter.Wait())) << row.limit;
    EXPECT_EQ(row.stderr_text, waiter.Stderr()) << row.limit;
  }
  EXPECT_FALSE(ProcessGone(pid));
}

// Only the user's own file, writable by nobody else, is read; anything else
// that is there ends the client, naming the file with its owner and mode.
TEST(ReadServerFileTest, ReadsOnlyTheUsersOwnFiles) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "files of another user need root";
  }
  TempDir dir;
  struct Case {
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool foreign_link;
    std::string why;  // empty: read
  };
  const std::vector<Case> cases = {
      {"own", 0, 0, 0600, false, ""},
      {"own_group_readable", 0, 0, 0640, false, ""},
      {"own_group_writable", 0, 0, 0660, false, ""},
      {"foreign", 65534, 65534, 0644, false,
       "owned by uid 65534, group 65534, mode 0644"},
      {"other_writable", 0, 0, 0646, false,
       "owned by uid 0, group 0, mode 0646"},
      {"foreign_group_writable", 0, 65534, 0664, false,
       "owned by uid 0, group 65534, mode 0664"},
      {"foreign_link", 0, 0, 0644, true,
       "is a symbolic link owned by uid 65534"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Join(c.name);
    const std::string file = c.foreign_link ? path + ".target" : path;
    WriteWholeFile(file, "content of " + c.name);
    ASSERT_EQ(0, chown(file.c_str(), c.uid, c.gid));
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    if (c.foreign_link) {
      ASSERT_EQ(0, symlink(file.c_str(), path.c_str()));
      ASSERT_EQ(0, lchown(path.c_str(), 65534, 65534));
    }
    ForkedChild reader([&]() {
      std::string content;
      if (!ReadServerFile(path, &content, 0)) return 1;
      printf("%s", content.c_str());
      return 0;
    });
    const int status = reader.Wait();
    if (c.why.empty()) {
      EXPECT_EQ(0, ExitCode(status)) << c.name << ": " << reader.Stderr();
      EXPECT_EQ("content of " + c.name, reader.Stdout()) << c.name;
    } else {
      EXPECT_EQ(36, ExitCode(status)) << c.name;
      EXPECT_EQ("Error: server file '" + path +
                    "' cannot be trusted: " + c.why +
                    "; it must be owned by you and writable by nobody else.\n",
                reader.Stderr())
          << c.name;
    }
  }
  std::string content = "kept";
  EXPECT_FALSE(ReadServerFile(dir.Join("missing"), &content, 0));
  EXPECT_EQ("kept", content);
  WriteWholeFile(dir.Join("limited"), "0123456789");
  EXPECT_TRUE(ReadServerFile(dir.Join("limited"), &content, 4));
  EXPECT_EQ("0123", content);
  // A FIFO in a file's place is no file to read, and must not hold the
  // client waiting for a writer that never comes.
  ASSERT_EQ(0, mkfifo(dir.Join("fifo").c_str(), 0600));
  content = "kept";
  EXPECT_FALSE(ReadServerFile(dir.Join("fifo"), &content, 0));
  EXPECT_EQ("kept", content);
}

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Join("server").c_str(), 0700));
  }
  void RecordStartTime(const std::string& start_time) {
    WriteWholeFile(dir_.Join("server/server.starttime"), start_time);
  }
  // A fake server leading its own process group, with a member of the group
  // whose pid it sends through member_pid.
  std::unique_ptr<ForkedChild> StartServerGroup(pid_t* member) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    auto server = std::make_unique<ForkedChild>([fds]() {
      setsid();
      const pid_t child = fork();
      if (child == 0) return PauseForever();
      if (write(fds[1], &child, sizeof(child)) != sizeof(child)) return 1;
      return PauseForever();
    });
    EXPECT_EQ(static_cast<ssize_t>(sizeof(*member)),
              read(fds[0], member, sizeof(*member)));
    close(fds[0]);
    close(fds[1]);
    return server;
  }

  TempDir dir_;
};

// The safety rule: a live process whose pid is on record but whose start
// time differs (a reused pid) is neither signalled nor waited for.
TEST_F(KillTest, UnrelatedProcessWithReusedPidIsNeverSignalled) {
  ForkedChild stranger(PauseForever);
  ASSERT_TRUE(
      WaitFor([&]() { return !StatFieldsAfterName(stranger.pid()).empty(); }));
  WriteWholeFile(dir_.Join("server/server.pid.txt"),
                 std::to_string(stranger.pid()));
  RecordStartTime(StatFieldsAfterName(stranger.pid())[19] + "7");

  EXPECT_FALSE(VerifyServerProcess(stranger.pid(), dir_.path()));
  EXPECT_TRUE(AwaitServerProcessTermination(stranger.pid(), dir_.path(), 60));
  EXPECT_TRUE(KillServerProcess(stranger.pid(), dir_.path()));
  // Still running: it did not get SIGKILL, nor anything else.
  EXPECT_EQ(0, kill(stranger.pid(), 0));
  EXPECT_FALSE(ProcessGone(stranger.pid()));
}

TEST_F(KillTest, KillsTheWholeGroupOfOurServer) {
  pid_t member = 0;
  auto server = StartServerGroup(&member);
  ASSERT_TRUE(WaitFor([&]() {
    return StatFieldsAfterName(server->pid()).size() > 19 &&
           StatFieldsAfterName(server->pid())[3] ==
               std::to_string(server->pid());
  }));
  RecordStartTime(StatFieldsAfterName(server->pid())[19]);
  EXPECT_TRUE(KillServerProcess(server->pid(), dir_.path()));
  EXPECT_EQ(SIGKILL, TermSignal(server->Wait()));
  EXPECT_TRUE(WaitFor([&]() { return ProcessGone(member); }));
}

TEST_F(KillTest, MissingProcessCountsAsKilled) {
  EXPECT_TRUE(KillServerProcess(2147483632, dir_.path()));
}

// A verified process that the group kill does not reach (it leads no group)
// outlives the grace period: the client gives up with exit code 36.
TEST_F(KillTest, ProcessThatSurvivesTheGracePeriodEndsTheClient) {
  ForkedChild victim(PauseForever);
  ASSERT_TRUE(
      WaitFor([&]() { return !StatFieldsAfterName(victim.pid()).empty(); }));
  const pid_t pid = victim.pid();
  RecordStartTime(StatFieldsAfterName(pid)[19]);
  ForkedChild client([&]() {
    KillServerProcess(pid, dir_.path(), 10, 20);
    return 0;
  });
  EXPECT_EQ(36, ExitCode(client.Wait()));
  EXPECT_THAT(client.Stderr(),
              ::testing::EndsWith(
                  "INFO: Waited 10 seconds for server process (pid=" +
                  std::to_string(pid) +
                  ") to terminate.\nAttempted to kill stale server process "
                  "(pid=" +
                  std::to_string(pid) +
                  ") using SIGKILL, but it did not die in a timely "
                  "fashion.\n"));
  EXPECT_FALSE(ProcessGone(pid));
}

}  // namespace
}  // namespace strel
