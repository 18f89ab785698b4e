// Tests of the POSIX platform services with real processes, locks and
// signals: the output-base lock contended by two processes and across execv,
// killing a server only when it is ours, the signal handler as the user sees
// it, the daemon start-up, running and replacing programs, and the search
// path.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_util.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/platform_test_util.h"

namespace strel {
namespace {

using platform_test::ExitCode;
using platform_test::ForkedChild;
using platform_test::ProcessGone;
using platform_test::ReadWholeFile;
using platform_test::StatFieldsAfterName;
using platform_test::TempDir;
using platform_test::TermSignal;
using platform_test::WaitFor;
using platform_test::WriteWholeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A child that does nothing until it is killed.
int PauseForever() {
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
  void Give() {
    char byte = 'n';
    if (write(fds_[1], &byte, 1) != 1) _exit(121);
  }
  // Waits for the notice, within the tests' bound.
  bool Take() {
    struct pollfd ready = {fds_[0], POLLIN, 0};
    if (poll(&ready, 1, platform_test::kWaitLimitMilliseconds) != 1) {
      return false;
    }
    char byte;
    return read(fds_[0], &byte, 1) == 1;
  }

 private:
  int fds_[2];
};

// The process currently holding the lock of output_base, by F_GETLK from
// this process (which holds none): the holder's pid, or 0 when it is free.
pid_t LockHolder(const std::string& output_base) {
  const int fd = open((output_base + "/lock").c_str(), O_RDWR);
  if (fd < 0) return -1;
  struct flock query;
  memset(&query, 0, sizeof(query));
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_len = 4096;
  const int result = fcntl(fd, F_GETLK, &query);
  close(fd);
  if (result != 0) return -1;
  return query.l_type == F_UNLCK ? 0 : query.l_pid;
}

std::string CommandName(pid_t pid) {
  return ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
}

// ---- Output-base lock ---------------------------------------------------

class LockTest : public ::testing::Test {
 protected:
  // A child that takes the lock, tells, and holds it until released.
  std::unique_ptr<ForkedChild> StartHolder() {
    auto holder = std::make_unique<ForkedChild>([this]() {
      StrelLock lock;
      AcquireLock(dir_.path(), false, true, &lock);
      locked_.Give();
      release_.Take();
      return 0;
    });
    EXPECT_TRUE(locked_.Take());
    return holder;
  }

  TempDir dir_;
  Notice locked_;
  Notice release_;
};

TEST_F(LockTest, FreeLockIsTakenAtOnceAndRecordsTheHolder) {
  ForkedChild client([this]() {
    StrelLock lock;
    printf("%llu", static_cast<unsigned long long>(
                       AcquireLock(dir_.path(), false, true, &lock)));
    return 0;
  });
  EXPECT_EQ(0, ExitCode(client.Wait()));
  EXPECT_EQ("0", client.Stdout());
  EXPECT_EQ("", client.Stderr());
  // stdin of the child is /dev/null, not a terminal.
  EXPECT_EQ("owner=launcher\npid=" + std::to_string(client.pid()) + "\ntty=\n",
            ReadWholeFile(dir_.Join("lock")));
  struct stat info;
  ASSERT_EQ(0, stat(dir_.Join("lock").c_str(), &info));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0644u & ~mask, info.st_mode & 0777u);
}

// With a terminal on stdin, the record names it.
TEST_F(LockTest, RecordNamesTheTerminalOnStdin) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  const std::string terminal = ptsname(master);
  ForkedChild client([&]() {
    const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0 || dup2(slave, STDIN_FILENO) < 0) return 1;
    StrelLock lock;
    AcquireLock(dir_.path(), false, true, &lock);
    return 0;
  });
  EXPECT_EQ(0, ExitCode(client.Wait()));
  close(master);
  EXPECT_EQ("owner=launcher\npid=" + std::to_string(client.pid()) +
                "\ntty=" + terminal + "\n",
            ReadWholeFile(dir_.Join("lock")));
}

TEST_F(LockTest, BlockingClientWaitsForTheHolder) {
  auto holder = StartHolder();
  const std::string waiting_line =
      "Another command is running (pid = " + std::to_string(holder->pid()) +
      ").  Waiting for it to complete...";
  const uint64_t before = GetMillisecondsMonotonic();
  ForkedChild client([this]() {
    StrelLock lock;
    printf("%llu", static_cast<unsigned long long>(
                       AcquireLock(dir_.path(), false, true, &lock)));
    return 0;
  });
  ASSERT_TRUE(client.WaitForStderr(waiting_line));
  EXPECT_EQ(waiting_line, client.Stderr());  // no newline while it waits
  EXPECT_EQ(holder->pid(), LockHolder(dir_.path()));
  release_.Give();
  EXPECT_EQ(0, ExitCode(client.Wait()));
  const uint64_t elapsed = GetMillisecondsMonotonic() - before;
  EXPECT_EQ(waiting_line + "\n", client.Stderr());
  // The reported wait is the time spent blocked, within the time the whole
  // exchange took.
  EXPECT_LE(std::stoull(client.Stdout()), elapsed);
  EXPECT_EQ(0, ExitCode(holder->Wait()));
  EXPECT_THAT(ReadWholeFile(dir_.Join("lock")),
              HasSubstr("pid=" + std::to_string(client.pid()) + "\n"));
}

TEST_F(LockTest, NonBlockingClientExitsWith2) {
  auto holder = StartHolder();
  ForkedChild client([this]() {
    StrelLock lock;
    AcquireLock(dir_.path(), false, false, &lock);
    return 0;
  });
  EXPECT_EQ(2, ExitCode(client.Wait()));
  EXPECT_EQ("Another command is running (pid=" + std::to_string(holder->pid()) +
                "). Exiting immediately.\n",
            client.Stderr());
  EXPECT_EQ(holder->pid(), LockHolder(dir_.path()));
  release_.Give();
}

TEST_F(LockTest, ReleaseLetsTheNextClientIn) {
  ForkedChild first([this]() {
    StrelLock lock;
    AcquireLock(dir_.path(), false, true, &lock);
    ReleaseLock(&lock);
    locked_.Give();
    return PauseForever();
  });
  ASSERT_TRUE(locked_.Take());
  ForkedChild second([this]() {
    StrelLock lock;
    AcquireLock(dir_.path(), false, false, &lock);
    return 0;
  });
  EXPECT_EQ(0, ExitCode(second.Wait())) << second.Stderr();
}

// In batch mode the JVM that replaces the client keeps the lock; in server
// mode no program the client runs may inherit it.
TEST_F(LockTest, LockSurvivesExecvOnlyInBatchMode) {
  for (bool batch : {true, false}) {
    ForkedChild client([this, batch]() {
      StrelLock lock;
      AcquireLock(dir_.path(), batch, true, &lock);
      ExecuteProgram("/bin/sleep", {"sleep", "60"});
      return 99;
    });
    ASSERT_TRUE(WaitFor([&]() {
      return CommandName(client.pid()) == "sleep\n";
    })) << "batch="
        << batch;
    EXPECT_EQ(batch ? client.pid() : 0, LockHolder(dir_.path()))
        << "batch=" << batch;
  }
}

TEST_F(LockTest, UnopenableLockFileEndsWith36) {
  const std::string missing = dir_.Join("missing");
  ForkedChild client([&]() {
    StrelLock lock;
    AcquireLock(missing, false, true, &lock);
    return 0;
  });
  EXPECT_EQ(36, ExitCode(client.Wait()));
  EXPECT_THAT(client.Stderr(),
              StartsWith("Error: cannot open lockfile '" + missing +
                         "/lock' for writing: (error: 2): "));
}

// Whatever was planted under the lock's name, the holder record never
// truncates or writes another file.
TEST_F(LockTest, PlantedLockFileIsRefusedAndNothingElseIsWritten) {
  struct Case {
    std::string name;
    std::function<void(const std::string& lock, const std::string& victim)>
        plant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const std::string& lock, const std::string& victim) {
         ASSERT_EQ(0, symlink(victim.c_str(), lock.c_str()));
       },
       "it is a symbolic link, which is never followed"},
      {"dangling symbolic link",
       [](const std::string& lock, const std::string& victim) {
         ASSERT_EQ(0, symlink((victim + ".new").c_str(), lock.c_str()));
       },
       "it is a symbolic link, which is never followed"},
      {"hard link",
       [](const std::string& lock, const std::string& victim) {
         ASSERT_EQ(0, link(victim.c_str(), lock.c_str()));
       },
       "it is not a regular file with a single name"},
      {"fifo",
       [](const std::string& lock, const std::string&) {
         ASSERT_EQ(0, mkfifo(lock.c_str(), 0600));
       },
       "it is not a regular file with a single name"},
  };
  for (const Case& c : cases) {
    TempDir base;
    const std::string lock = base.Join("lock");
    const std::string victim = dir_.Join("victim");
    WriteWholeFile(victim, "precious");
    c.plant(lock, victim);
    const std::string base_path = base.path();
    ForkedChild client([&]() {
      StrelLock record;
      AcquireLock(base_path, false, true, &record);
      return 0;
    });
    EXPECT_EQ(36, ExitCode(client.Wait())) << c.name;
    EXPECT_EQ("Error: cannot open lockfile '" + lock +
                  "' for writing: " + c.message + "\n",
              client.Stderr())
        << c.name;
    EXPECT_EQ("precious", ReadWholeFile(victim)) << c.name;
    EXPECT_NE(0, access((victim + ".new").c_str(), F_OK)) << c.name;
  }
}

// ---- Files the server leaves ----------------------------------------------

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
}

// ---- Killing a server ---------------------------------------------------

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

// ---- Signal handling ----------------------------------------------------

// The "client": a child that installs the handler with a process-wide state
// naming server_pid, reports "ready" and then waits for signals. Each cancel
// request shows as "<cancel>" on its stderr.
class SignalTest : public ::testing::Test {
 protected:
  static void WriteCancelMarker() {
    const char marker[] = "<cancel>\n";
    ssize_t ignored = write(STDERR_FILENO, marker, sizeof(marker) - 1);
    (void)ignored;
  }

  std::unique_ptr<ForkedChild> StartClient(pid_t server_pid) {
    const std::string output_base = dir_.path();
    auto client = std::make_unique<ForkedChild>([=]() {
      WorkspaceLayout layout;
      StartupOptions options(&layout);
      options.output_base = output_base;
      GlobalVariables state(nullptr);
      state.options = &options;
      state.server_pid = server_pid;
      state.jvm_log_file = output_base + "/server/jvm.out";
      globals = &state;
      SignalHandler::Get().Install(&state, WriteCancelMarker);
      SigPrintf("ready\n");
      return PauseForever();
    });
    EXPECT_TRUE(client->WaitForStderr("ready\n"));
    return client;
  }

  // Sends signum to the client and waits until its stderr has grown to
  // expected.
  void SignalAndExpect(ForkedChild* client, int signum,
                       const std::string& expected) {
    ASSERT_EQ(0, kill(client->pid(), signum));
    EXPECT_TRUE(WaitFor([&]() { return client->Stderr() == expected; }))
        << "got: " << client->Stderr();
  }

  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Join("server").c_str(), 0700));
  }

  TempDir dir_;
};

const char kInterruptLines[] =
    "\nQuarn caught interrupt signal; shutting down.\n\n<cancel>\n";

TEST_F(SignalTest, ThirdInterruptKillsTheServerGroupAndExitsWith1) {
  ForkedChild server([]() {
    setsid();
    return PauseForever();
  });
  ASSERT_TRUE(WaitFor([&]() {
    const auto fields = StatFieldsAfterName(server.pid());
    return fields.size() > 19 && fields[3] == std::to_string(server.pid());
  }));
  WriteWholeFile(dir_.Join("server/server.starttime"),
                 StatFieldsAfterName(server.pid())[19]);

  auto client = StartClient(server.pid());
  std::string expected = "ready\n";
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  EXPECT_FALSE(ProcessGone(server.pid()));

  ASSERT_EQ(0, kill(client->pid(), SIGINT));
  EXPECT_EQ(1, ExitCode(client->Wait()));
  EXPECT_EQ(expected + "\nQuarn caught third interrupt signal; killed.\n\n",
            client->Stderr());
  EXPECT_EQ(SIGKILL, TermSignal(server.Wait()));
}

TEST_F(SignalTest, ThirdInterruptWithoutServerOnlyExits) {
  auto client = StartClient(-1);
  std::string expected = "ready\n";
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  ASSERT_EQ(0, kill(client->pid(), SIGINT));
  EXPECT_EQ(1, ExitCode(client->Wait()));
  EXPECT_EQ(expected + "\nQuarn caught third interrupt signal; killed.\n\n",
            client->Stderr());
}

TEST_F(SignalTest, TerminateOnlyAsksForCancelEveryTime) {
  ForkedChild server(PauseForever);
  auto client = StartClient(server.pid());
  const std::string lines =
      "\nQuarn caught terminate signal; shutting down.\n\n<cancel>\n";
  std::string expected = "ready\n";
  for (int i = 0; i < 3; ++i) {
    expected += lines;
    SignalAndExpect(client.get(), SIGTERM, expected);
  }
  // An interrupt after them is still the first one.
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  EXPECT_FALSE(ProcessGone(client->pid()));
  EXPECT_FALSE(ProcessGone(server.pid()));
}

TEST_F(SignalTest, QuitIsForwardedToTheServer) {
  Notice handler_installed;
  Notice quit_received;
  ForkedChild server([&]() {
    static Notice* notice = &quit_received;
    signal(SIGQUIT, [](int) { notice->Give(); });
    handler_installed.Give();
    return PauseForever();
  });
  ASSERT_TRUE(handler_installed.Take());
  auto client = StartClient(server.pid());
  SignalAndExpect(client.get(), SIGQUIT,
                  "ready\n\nSending SIGQUIT to JVM process " +
                      std::to_string(server.pid()) + " (see " + dir_.path() +
                      "/server/jvm.out).\n\n");
  EXPECT_TRUE(quit_received.Take());
  EXPECT_FALSE(ProcessGone(client->pid()));
  EXPECT_FALSE(ProcessGone(server.pid()));
}

// A broken output pipe is noted, the run goes on, and the client then dies
// of SIGPIPE itself instead of exiting with the code it was given.
TEST_F(SignalTest, BrokenPipeIsReRaisedAtTheEnd) {
  ForkedChild client([]() {
    GlobalVariables state(nullptr);
    SignalHandler::Get().Install(&state, WriteCancelMarker);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    close(fds[0]);
    const bool broken = write(fds[1], "x", 1) == -1 && errno == EPIPE;
    SigPrintf("write %s\n", broken ? "broke" : "worked");
    SignalHandler::Get().PropagateSignalOrExit(36);
    return 0;
  });
  EXPECT_EQ(SIGPIPE, TermSignal(client.Wait()));
  EXPECT_EQ("write broke\n", client.Stderr());
}

TEST_F(SignalTest, WithoutSignalTheGivenCodeIsTheExitCode) {
  ForkedChild client([]() {
    GlobalVariables state(nullptr);
    SignalHandler::Get().Install(&state, WriteCancelMarker);
    SignalHandler::Get().PropagateSignalOrExit(42);
    return 0;
  });
  EXPECT_EQ(42, ExitCode(client.Wait()));
}

TEST(SigPrintfTest, CutsLongMessagesTo1023Bytes) {
  ForkedChild child([]() {
    const std::string long_text(2000, 'q');
    SigPrintf("%s", long_text.c_str());
    SigPrintf("|%d|%s|\n", 42, "end");
    return 0;
  });
  child.Wait();
  EXPECT_EQ(std::string(1023, 'q') + "|42|end|\n", child.Stderr());
}

// ---- Process launching --------------------------------------------------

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
  ASSERT_TRUE(
      WaitFor([&]() { return ReadWholeFile(daemon + "/comm") == "sleep\n"; }));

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

// ---- Search path --------------------------------------------------------

class WhichTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    for (const char* sub :
         {"/dirs", "/dirs/tool", "/noexec", "/bin", "/cwd", "/links"}) {
      ASSERT_EQ(0, mkdir((root_ + sub).c_str(), 0755));
    }
    MakeFile("/noexec/tool", 0644);
    MakeFile("/bin/tool", 0755);
    MakeFile("/cwd/tool", 0755);
    ASSERT_EQ(0, symlink((root_ + "/bin/tool").c_str(),
                         (root_ + "/links/tool").c_str()));
  }
  void MakeFile(const std::string& name, mode_t mode) {
    WriteWholeFile(root_ + name, "#!/bin/sh\n");
    ASSERT_EQ(0, chmod((root_ + name).c_str(), mode));
  }
  // Which("tool") in a child running in <root>/cwd with the given PATH.
  std::unique_ptr<ForkedChild> Run(const std::string& path) {
    const std::string cwd = root_ + "/cwd";
    return std::make_unique<ForkedChild>([=]() {
      if (chdir(cwd.c_str()) != 0) return 1;
      setenv("PATH", path.c_str(), 1);
      printf("%s", Which("tool").c_str());
      return 0;
    });
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(WhichTest, FindsTheFirstExecutableRegularFile) {
  struct Row {
    std::string path;
    std::string found;
  };
  const Row rows[] = {
      {root_ + "/dirs:" + root_ + "/noexec:" + root_ + "/bin",
       root_ + "/bin/tool"},
      {":" + root_ + "/bin", "./tool"},
      {root_ + "/noexec::" + root_ + "/bin", "./tool"},
      {root_ + "/noexec:", "./tool"},
      {root_ + "/links:" + root_ + "/bin", root_ + "/links/tool"},
      {root_ + "/dirs:" + root_ + "/noexec", ""},
      {"/nonexistent", ""},
  };
  for (const Row& row : rows) {
    auto child = Run(row.path);
    EXPECT_EQ(0, ExitCode(child->Wait())) << row.path;
    EXPECT_EQ(row.found, child->Stdout()) << "PATH=" << row.path;
  }
}

TEST_F(WhichTest, EmptyPathEndsWith36) {
  auto child = Run("");
  EXPECT_EQ(36, ExitCode(child->Wait()));
  EXPECT_EQ("Could not get PATH to find tool\n", child->Stderr());
}

}  // namespace
}  // namespace strel
