// Tests of process launching with real processes: the argument vector,
// death after fork, running a program for its output, replacing the
// process, the file-size signal the programs get back, and the daemon
// start-up: detached, its identity on disk first, inheriting nothing of its
// caller, never writing its output through a planted link.
#include "src/main/cpp/strel_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/test/cpp/platform_test_util.h"

namespace strel {
namespace {

using platform_test::ExitCode;
using platform_test::ForkedChild;
using platform_test::ReadWholeFile;
using platform_test::StatFieldsAfterName;
using platform_test::TempDir;
using platform_test::WaitFor;
using platform_test::WriteWholeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ConvertStringVectorToArgvTest, PointsAtTheStringsAndEndsWithNull) {
  const std::vector<std::string> args = {"java", "", "-version"};
  char** argv = ConvertStringVectorToArgv(args);
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(args[i].c_str(), argv[i]) << i;
  }
  EXPECT_EQ(nullptr, argv[args.size()]);
  delete[] argv;
}

TEST(DieAfterForkTest, WritesMessageAndErrorAndExitsWith37) {
  ForkedChild child([]() {
    errno = ENOENT;
    DieAfterFork("Cannot execute daemon");
    return 0;
  });
  EXPECT_EQ(37, ExitCode(child.Wait()));
  EXPECT_EQ("Cannot execute daemon: " + std::string(strerror(ENOENT)) + "\n",
            child.Stderr());
}

TEST(FdTransferTest, ShortTransferEndsTheProcess) {
  ForkedChild child([]() {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    WriteToFdWithRetryEintr(fds[1], "ab", 2, "cannot write");
    close(fds[1]);
    char buffer[4];
    ReadFromFdWithRetryEintr(fds[0], buffer, 2, "cannot read two");
    ReadFromFdWithRetryEintr(fds[0], buffer, 4, "cannot read four");
    return 0;
  });
  EXPECT_EQ(37, ExitCode(child.Wait()));
  EXPECT_THAT(child.Stderr(), StartsWith("cannot read four: "));
}

TEST(RunProgramTest, ReturnsBothStreamsInTheOrderWritten) {
  EXPECT_EQ("one\ntwo\nthree\n",
            RunProgram("/bin/sh",
                       {"sh", "-c", "echo one; echo two >&2; echo three"}));
  // The first argument is passed as given, whatever the path.
  EXPECT_EQ("probe\n", RunProgram("/bin/sh", {"probe", "-c", "echo $0"}));
  EXPECT_EQ("", RunProgram("/bin/true", {"true"}));
}

TEST(RunProgramTest, ProgramThatCannotStartYieldsTheError) {
  EXPECT_EQ("Failed to run program: " + std::string(strerror(ENOENT)) + "\n",
            RunProgram("/nonexistent/java", {"java", "-version"}));
}

TEST(ExecuteProgramTest, ReplacesTheProcess) {
  ForkedChild child([]() {
    unsetenv("VERBOSE_STREL_CLIENT");
    ExecuteProgram("/bin/sh", {"sh", "-c", "echo replaced $0"});
    return 99;
  });
  EXPECT_EQ(0, ExitCode(child.Wait()));
  EXPECT_EQ("replaced sh\n", child.Stdout());
  EXPECT_EQ("", child.Stderr());
}

TEST(ExecuteProgramTest, VerboseLineNamesProgramDirectoryAndArguments) {
  TempDir dir;
  ForkedChild child([&]() {
    setenv("VERBOSE_STREL_CLIENT", "1", 1);
    if (chdir(dir.path().c_str()) != 0) return 1;
    ExecuteProgram("/bin/true", {"true", "a b"});
    return 99;
  });
  EXPECT_EQ(0, ExitCode(child.Wait()));
  EXPECT_EQ("Invoking binary /bin/true in " + std::string(dir.path()) +
                ":\n  true a b \n",
            child.Stderr());
}

TEST(ExecuteProgramTest, ReturnsWhenTheProgramCannotRun) {
  ForkedChild child([]() {
    ExecuteProgram("/nonexistent/java", {"java"});
    return errno == ENOENT ? 5 : 6;
  });
  EXPECT_EQ(5, ExitCode(child.Wait()));
}

// Whether the SigIgn line of a /proc/<pid>/status text has SIGXFSZ set.
bool StatusIgnoresFileSizeSignal(const std::string& status) {
  const std::string key = "\nSigIgn:\t";
  const size_t at = status.find(key);
  if (at == std::string::npos) return false;
  const unsigned long long mask =
      std::stoull(status.substr(at + key.size(), 16), nullptr, 16);
  return (mask >> (SIGXFSZ - 1)) & 1;
}

// The client ignores SIGXFSZ so that its own writes beyond the file size
// limit fail and are reported; a program it runs (a probe, or the JVM that
// replaces it in batch mode) finds the signal at its default action again.
TEST(FileSizeSignalTest, ProgramsTheClientRunsGetTheDefaultActionBack) {
  const std::vector<std::string> cat_status = {"cat", "/proc/self/status"};
  const std::vector<std::pair<std::string, std::function<void()>>> rows = {
      {"RunProgram",
       [&]() { fputs(RunProgram("/bin/cat", cat_status).c_str(), stdout); }},
      {"ExecuteProgram", [&]() { ExecuteProgram("/bin/cat", cat_status); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    ForkedChild child([&]() {
      unsetenv("VERBOSE_STREL_CLIENT");
      IgnoreFileSizeLimitSignal();
      if (!StatusIgnoresFileSizeSignal(ReadWholeFile("/proc/self/status"))) {
        return 3;
      }
      row.second();
      return 0;
    });
    ASSERT_EQ(0, ExitCode(child.Wait()));
    ASSERT_THAT(child.Stdout(), HasSubstr("\nSigIgn:\t"));
    EXPECT_FALSE(StatusIgnoresFileSizeSignal(child.Stdout()));
  }
}

// ---- Daemon start-up ----------------------------------------------------

// The daemon is a shell that records what it finds when it starts: the pid
// and start time files, its own pid and its standard descriptors. Then it
// writes "ready" and runs until the file "stop" appears.
constexpr char kDaemonScript[] =
    "d=\"$1\"\n"
    "cat \"$d/server/server.pid.txt\" > \"$d/seen_pid\"\n"
    "cat \"$d/server/server.starttime\" > \"$d/seen_start\"\n"
    "echo $$ > \"$d/self_pid\"\n"
    "f0=$(readlink /proc/$$/fd/0) f1=$(readlink /proc/$$/fd/1)\n"
    "f2=$(readlink /proc/$$/fd/2)\n"
    "printf '%s\\n%s\\n%s\\n' \"$f0\" \"$f1\" \"$f2\" > \"$d/fds\"\n"
    "echo out\n"
    "echo err >&2\n"
    "echo ready > \"$d/ready\"\n"
    "while [ ! -e \"$d/stop\" ]; do sleep 0.05; done\n";

// The open descriptors of a process, by number, with what each names.
std::map<int, std::string> OpenDescriptors(const std::string& proc_dir) {
  std::map<int, std::string> fds;
  DIR* dir = opendir((proc_dir + "/fd").c_str());
  if (dir == nullptr) return fds;
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096] = {};
    const std::string link = proc_dir + "/fd/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) >= 0) {
      fds[std::stoi(entry->d_name)] = target;
    }
  }
  closedir(dir);
  return fds;
}

// True when the process of proc_dir runs the sleep program and is blocked
// in its sleeping system call (the first field of <proc_dir>/syscall; the
// file reads "running" while the process runs).
bool AsleepInSleepProgram(const std::string& proc_dir) {
  if (ReadWholeFile(proc_dir + "/comm") != "sleep\n") return false;
  const std::string call = ReadWholeFile(proc_dir + "/syscall");
  if (call.empty() || call[0] < '0' || call[0] > '9') return false;
  const long number = std::stol(call);
  return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, mkdir(server_dir_.c_str(), 0700)); }
  void TearDown() override {
    // Whatever happened, no daemon of this test survives it.
    const std::string pid_text = ReadWholeFile(server_dir_ + "/server.pid.txt");
    if (!pid_text.empty()) {
      const int pid = std::stoi(pid_text);
      if (VerifyServerProcess(pid, dir_.path())) {
        KillServerProcess(pid, dir_.path());
      }
    }
  }

  std::unique_ptr<StrelServerStartup> Start(const std::string& exe,
                                            const std::string& output) {
    StrelServerStartup* startup = nullptr;
    ExecuteDaemon(exe, {"sh", "-c", kDaemonScript, "sh", dir_.path()}, output,
                  server_dir_, &startup);
    return std::unique_ptr<StrelServerStartup>(startup);
  }

  bool WaitUntilDead(StrelServerStartup* startup) {
    return WaitFor([&]() { return !startup->IsStillAlive(); });
  }

  TempDir dir_;
  const std::string server_dir_ = dir_.Join("server");
  const std::string output_ = dir_.Join("jvm.out");
};

TEST_F(DaemonTest, DaemonRunsDetachedWithItsIdentityOnDiskFirst) {
  auto startup = Start("/bin/sh", output_);
  ASSERT_NE(nullptr, startup);
  ASSERT_TRUE(WaitFor(
      [&]() { return ReadWholeFile(dir_.Join("ready")) == "ready\n"; }));
  EXPECT_TRUE(startup->IsStillAlive());

  const std::string pid_text = ReadWholeFile(server_dir_ + "/server.pid.txt");
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(std::string::npos, pid_text.find_first_not_of("0123456789"));
  const pid_t pid = std::stoi(pid_text);
  // The files were complete when the program began.
  EXPECT_EQ(pid_text, ReadWholeFile(dir_.Join("seen_pid")));
  EXPECT_EQ(pid_text + "\n", ReadWholeFile(dir_.Join("self_pid")));
  const std::vector<std::string> stat = StatFieldsAfterName(pid);
  ASSERT_GT(stat.size(), 19u);
  EXPECT_EQ(stat[19], ReadWholeFile(server_dir_ + "/server.starttime"));
  EXPECT_EQ(stat[19], ReadWholeFile(dir_.Join("seen_start")));
  // Own session and group; re-parented, so not this process's child.
  EXPECT_EQ(pid_text, stat[2]);
  EXPECT_EQ(pid_text, stat[3]);
  EXPECT_NE(std::to_string(getpid()), stat[1]);
  EXPECT_EQ("/dev/null\n" + output_ + "\n" + output_ + "\n",
            ReadWholeFile(dir_.Join("fds")));
  EXPECT_EQ("out\nerr\n", ReadWholeFile(output_));
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  EXPECT_EQ(cwd, GetProcessCWD(pid));
  EXPECT_TRUE(VerifyServerProcess(pid, dir_.path()));

  WriteWholeFile(dir_.Join("stop"), "");
  EXPECT_TRUE(WaitUntilDead(startup.get()));
}

// The caller holds a pipe and a file open without close-on-exec, ignores
// SIGINT and SIGTERM and blocks SIGUSR1, as a shell's background job or a
// build wrapper might, and ignores SIGXFSZ as the client itself does: the
// daemon has none of it, only its standard descriptors, the handshake socket
// and an ignored SIGHUP.
TEST_F(DaemonTest, DaemonInheritsNoDescriptorOrSignalStateOfItsCaller) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  const int file_fd = open(dir_.Join("held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file_fd, 0);
  struct sigaction ignore = {}, old_int = {}, old_term = {}, old_xfsz = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGINT, &ignore, &old_int));
  ASSERT_EQ(0, sigaction(SIGTERM, &ignore, &old_term));
  ASSERT_EQ(0, sigaction(SIGXFSZ, nullptr, &old_xfsz));
  IgnoreFileSizeLimitSignal();
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &usr1, &old_mask));

  StrelServerStartup* raw_startup = nullptr;
  ExecuteDaemon("/bin/sleep", {"sleep", "600"}, output_, server_dir_,
                &raw_startup);
  std::unique_ptr<StrelServerStartup> startup(raw_startup);

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGXFSZ, &old_xfsz, nullptr);
  close(pipe_fds[1]);
  close(file_fd);
  const std::string pid_text = ReadWholeFile(server_dir_ + "/server.pid.txt");
  const std::string daemon = "/proc/" + pid_text;
  // Its name turns to "sleep" at execv, but the program's loader and locale
  // start-up open and close files after that; only once it is asleep is what
  // it holds what it inherited.
  ASSERT_TRUE(WaitFor([&]() { return AsleepInSleepProgram(daemon); }));

  const std::map<int, std::string> fds = OpenDescriptors(daemon);
  ASSERT_EQ(4u, fds.size());
  EXPECT_EQ("/dev/null", fds.at(0));
  EXPECT_EQ(output_, fds.at(1));
  EXPECT_EQ(output_, fds.at(2));
  EXPECT_THAT(fds.rbegin()->second, StartsWith("socket:"));
  const std::string status = ReadWholeFile(daemon + "/status");
  EXPECT_THAT(status, HasSubstr("\nSigBlk:\t0000000000000000\n"));
  EXPECT_THAT(status, HasSubstr("\nSigIgn:\t0000000000000001\n"));
  // The caller's pipe has no writer left once the caller closed its own end.
  char byte;
  EXPECT_EQ(0, read(pipe_fds[0], &byte, 1));
  close(pipe_fds[0]);

  EXPECT_TRUE(KillServerProcess(std::stoi(pid_text), dir_.path()));
  EXPECT_TRUE(WaitUntilDead(startup.get()));
}

// A daemon given a directory holds it on descriptor 3, whatever the caller
// had there (its own pipe, without close-on-exec) or whether descriptor 3
// was free, and still nothing else of the caller's.
TEST_F(DaemonTest, InheritedDirectoryIsOnDescriptorThreeAndNothingElse) {
  const std::string inherited = dir_.Join("inherited");
  ASSERT_EQ(0, mkdir(inherited.c_str(), 0755));
  for (const bool caller_holds_three : {true, false}) {
    SCOPED_TRACE(caller_holds_three ? "caller's pipe on 3" : "3 free");
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    const int caller_fd = fcntl(pipe_fds[1], F_DUPFD, 3);
    ASSERT_GE(caller_fd, 3);
    close(pipe_fds[1]);
    int moved_away = -1;
    if (!caller_holds_three && fcntl(3, F_GETFD) != -1) {
      moved_away = fcntl(3, F_DUPFD_CLOEXEC, 10);
      close(3);
    }
    unlink((server_dir_ + "/server.pid.txt").c_str());
    StrelServerStartup* raw_startup = nullptr;
    ExecuteDaemon("/bin/sleep", {"sleep", "600"}, output_, server_dir_,
                  &raw_startup, inherited);
    std::unique_ptr<StrelServerStartup> startup(raw_startup);
    close(caller_fd);
    if (moved_away >= 0) {
      dup2(moved_away, 3);
      close(moved_away);
    }
    const std::string pid_text = ReadWholeFile(server_dir_ + "/server.pid.txt");
    const std::string daemon = "/proc/" + pid_text;
    ASSERT_TRUE(WaitFor([&]() { return AsleepInSleepProgram(daemon); }));

    const std::map<int, std::string> fds = OpenDescriptors(daemon);
    ASSERT_EQ(5u, fds.size());
    EXPECT_EQ(inherited, fds.at(kDaemonDirectoryDescriptor));
    EXPECT_THAT(fds.rbegin()->second, StartsWith("socket:"));
    char byte;
    EXPECT_EQ(0, read(pipe_fds[0], &byte, 1));
    close(pipe_fds[0]);
    EXPECT_TRUE(KillServerProcess(std::stoi(pid_text), dir_.path()));
    EXPECT_TRUE(WaitUntilDead(startup.get()));
  }
}

// Where the kernel has no close_range, /proc/self/fd is read in chunks:
// with more descriptors than one chunk lists, and some of them far apart,
// every one is closed but the kept one and the standard three.
TEST(CloseDescriptorsTest, ListingClosesAllButTheKeptOne) {
  ForkedChild child([]() {
    std::vector<int> opened;
    for (int i = 0; i < 600; ++i) {
      const int fd = open("/dev/null", O_RDONLY);
      if (fd < 0) return 1;
      opened.push_back(fd);
    }
    if (dup2(opened[0], 900) != 900) return 2;
    const int keep = opened[300];
    CloseDescriptorsFromByListing(3, keep);
    opened.push_back(900);
    for (int fd : opened) {
      const bool open_now = fcntl(fd, F_GETFD) != -1;
      if (open_now != (fd == keep)) return 3;
    }
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1) return 4;
    }
    return 0;
  });
  EXPECT_EQ(0, ExitCode(child.Wait())) << child.Stderr();
}

// A link planted where the output goes is replaced, not written through.
TEST_F(DaemonTest, OutputFileIsNeverWrittenThroughALink) {
  const std::string victim = dir_.Join("victim");
  WriteWholeFile(victim, "precious");
  ASSERT_EQ(0, symlink(victim.c_str(), output_.c_str()));
  const std::string hard = dir_.Join("hard.out");
  ASSERT_EQ(0, link(victim.c_str(), hard.c_str()));
  for (const std::string& output : {output_, hard}) {
    auto startup = Start("/bin/sh", output);
    ASSERT_TRUE(WaitFor(
        [&]() { return ReadWholeFile(dir_.Join("ready")) == "ready\n"; }));
    EXPECT_EQ("out\nerr\n", ReadWholeFile(output)) << output;
    WriteWholeFile(dir_.Join("stop"), "");
    EXPECT_TRUE(WaitUntilDead(startup.get()));
    unlink(dir_.Join("ready").c_str());
    unlink(dir_.Join("stop").c_str());
  }
  EXPECT_EQ("precious", ReadWholeFile(victim));
  struct stat buf;
  ASSERT_EQ(0, lstat(output_.c_str(), &buf));
  EXPECT_TRUE(S_ISREG(buf.st_mode));
}

TEST_F(DaemonTest, MissingProgramReportsIntoTheOutputFile) {
  auto startup = Start(dir_.Join("no-such-jvm"), output_);
  ASSERT_NE(nullptr, startup);
  EXPECT_TRUE(WaitUntilDead(startup.get()));
  EXPECT_EQ("Cannot execute daemon: " + std::string(strerror(ENOENT)) + "\n",
            ReadWholeFile(output_));
  EXPECT_FALSE(ReadWholeFile(server_dir_ + "/server.pid.txt").empty());
}

TEST_F(DaemonTest, UnopenableOutputGoesToDevNull) {
  auto startup = Start("/bin/sh", dir_.Join("missing/jvm.out"));
  ASSERT_TRUE(WaitFor(
      [&]() { return ReadWholeFile(dir_.Join("ready")) == "ready\n"; }));
  EXPECT_EQ("/dev/null\n/dev/null\n/dev/null\n",
            ReadWholeFile(dir_.Join("fds")));
  WriteWholeFile(dir_.Join("stop"), "");
  EXPECT_TRUE(WaitUntilDead(startup.get()));
}

}  // namespace
}  // namespace strel
