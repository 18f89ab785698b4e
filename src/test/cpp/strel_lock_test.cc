// Tests of the output-base lock with real processes: a free lock and its
// holder record, a lock contended by two processes with and without
// waiting, the lock across execv in batch mode only, and lock files that
// are not what they should be (unopenable, planted links).
#include "src/main/cpp/strel_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_process.h"
#include "src/test/cpp/platform_test_util.h"

namespace strel {
namespace {

using platform_test::ExitCode;
using platform_test::ForkedChild;
using platform_test::Notice;
using platform_test::PauseForever;
using platform_test::ReadWholeFile;
using platform_test::TempDir;
using platform_test::WaitFor;
using platform_test::WriteWholeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
// Whatever a previous holder left (a longer record, a shorter one, bytes
// beyond any record), the file afterwards holds exactly the new record.
TEST_F(LockTest, RecordReplacesWhateverThePreviousHolderLeft) {
  struct Row {
    const char* name;
    std::string previous;
  };
  const Row rows[] = {
      {"no file", ""},
      {"longer record",
       "owner=launcher\npid=4194303\ntty=/dev/pts/1234567890\n" +
           std::string(9000, 'x')},
      {"shorter content", "o"},
  };
  for (const Row& row : rows) {
    unlink(dir_.Join("lock").c_str());
    if (!row.previous.empty()) {
      WriteWholeFile(dir_.Join("lock"), row.previous);
    }
    ForkedChild client([this]() {
      StrelLock lock;
      AcquireLock(dir_.path(), false, true, &lock);
      return 0;
    });
    EXPECT_EQ(0, ExitCode(client.Wait())) << row.name << client.Stderr();
    EXPECT_EQ(
        "owner=launcher\npid=" + std::to_string(client.pid()) + "\ntty=\n",
        ReadWholeFile(dir_.Join("lock")))
        << row.name;
  }
}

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

}  // namespace
}  // namespace strel
