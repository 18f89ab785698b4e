// Tests of the output-base lock with real processes: a free lock and its
// holder record, a lock contended by two processes with and without
// waiting, the lock across execv in batch mode only, lock files that are
// not what they should be (unopenable, planted links, another user's, open
// to other users), and a lock file removed while a client waits on it.
#include "src/main/cpp/strel_lock.h"

#include <fcntl.h>
#include <pwd.h>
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
  EXPECT_EQ(0600u & ~mask, info.st_mode & 0777u);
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

// An output base that cannot be made (its parent is a file) ends the client;
// one that is merely missing is made again (see the removal tests below).
TEST_F(LockTest, UnopenableLockFileEndsWith36) {
  WriteWholeFile(dir_.Join("file"), "");
  const std::string missing = dir_.Join("file/base");
  ForkedChild client([&]() {
    StrelLock lock;
    AcquireLock(missing, false, true, &lock);
    return 0;
  });
  EXPECT_EQ(36, ExitCode(client.Wait()));
  EXPECT_THAT(client.Stderr(),
              StartsWith("Error: cannot open lockfile '" + missing +
                         "/lock' for writing: (error: 20): "));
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

// Runs body in a child that has dropped to the account "nobody"; the
// child's exit status is body's result, 125 when it cannot drop.
int AsNobody(const std::function<int()>& body) {
  ForkedChild child([&]() {
    const struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || setgid(nobody->pw_gid) != 0 ||
        setuid(nobody->pw_uid) != 0) {
      return 125;
    }
    return body();
  });
  return ExitCode(child.Wait());
}

// Whether the account "nobody" can open path read-only and hold a read lock
// on the lock's bytes, which would stall every client of the output base:
// 0 when it can, 1 when it cannot open the file, 2 when it cannot lock it.
int NobodyCanHoldAReadLock(const std::string& path) {
  return AsNobody([&]() {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    struct flock request;
    memset(&request, 0, sizeof(request));
    request.l_type = F_RDLCK;
    request.l_whence = SEEK_SET;
    request.l_len = 4096;
    return fcntl(fd, F_SETLK, &request) == 0 ? 0 : 2;
  });
}

// Another user must not be able to open the lock file and hold it: every
// client of the victim would wait for ever. The directory is opened to
// everybody so that only the file's own mode stands in the way, and a
// control file of the old mode shows that the attack works there.
TEST_F(LockTest, NoOtherUserCanOpenTheLockFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  const std::string control = dir_.Join("control");
  WriteWholeFile(control, "");
  ASSERT_EQ(0, chmod(control.c_str(), 0644));
  ASSERT_EQ(0, NobodyCanHoldAReadLock(control))
      << "the attack does not work in this directory";

  struct Row {
    const char* name;
    int old_mode;  // of a lock file left by an older client; -1: none
  };
  const Row rows[] = {{"new lock file", -1},
                      {"old lock file 0644", 0644},
                      {"old lock file 0666", 0666}};
  for (const Row& row : rows) {
    unlink(dir_.Join("lock").c_str());
    if (row.old_mode >= 0) {
      WriteWholeFile(dir_.Join("lock"), "");
      ASSERT_EQ(0, chmod(dir_.Join("lock").c_str(), row.old_mode)) << row.name;
    }
    ForkedChild client([this]() {
      StrelLock lock;
      AcquireLock(dir_.path(), false, true, &lock);
      ReleaseLock(&lock);
      return 0;
    });
    EXPECT_EQ(0, ExitCode(client.Wait())) << row.name << client.Stderr();
    struct stat info;
    ASSERT_EQ(0, stat(dir_.Join("lock").c_str(), &info)) << row.name;
    EXPECT_EQ(0600u, info.st_mode & 07777u) << row.name;
    EXPECT_EQ(1, NobodyCanHoldAReadLock(dir_.Join("lock"))) << row.name;
  }
}

// A lock file another user planted is not used (and not made private: it
// is not ours to change).
TEST_F(LockTest, LockFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  const std::string lock = dir_.Join("lock");
  WriteWholeFile(lock, "");
  ASSERT_EQ(0, chmod(lock.c_str(), 0644));
  ASSERT_EQ(0, chown(lock.c_str(), nobody->pw_uid, nobody->pw_gid));
  ForkedChild client([this]() {
    StrelLock record;
    AcquireLock(dir_.path(), false, true, &record);
    return 0;
  });
  EXPECT_EQ(36, ExitCode(client.Wait()));
  EXPECT_EQ("Error: cannot open lockfile '" + lock +
                "' for writing: it is owned by uid " +
                std::to_string(nobody->pw_uid) + ", not by you (uid 0)\n",
            client.Stderr());
  struct stat info;
  ASSERT_EQ(0, stat(lock.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777u);
}

// A client waiting on the lock while the file goes away (an expunge removes
// the whole output base under the lock, or the file alone is replaced) must
// not end up holding a lock on a file nobody else will ever open. Once the
// holder lets go, the waiter holds the lock of the file now named lock, so
// that a newcomer is turned away, and the output base exists again.
TEST_F(LockTest, WaiterThatLockedARemovedFileTakesTheNewOne) {
  struct Row {
    const char* name;
    std::function<void(const std::string& base)> remove;
  };
  const std::vector<Row> rows = {
      {"output base removed",
       [](const std::string& base) {
         ASSERT_EQ(0, unlink((base + "/lock").c_str()));
         ASSERT_EQ(0, rmdir(base.c_str()));
       }},
      {"lock file removed",
       [](const std::string& base) {
         ASSERT_EQ(0, unlink((base + "/lock").c_str()));
       }},
      {"lock file replaced",
       [](const std::string& base) {
         WriteWholeFile(base + "/lock.new", "");
         ASSERT_EQ(0, chmod((base + "/lock.new").c_str(), 0600));
         ASSERT_EQ(
             0, rename((base + "/lock.new").c_str(), (base + "/lock").c_str()));
       }},
  };
  for (const Row& row : rows) {
    const std::string base =
        dir_.Join(std::string("base-") + std::to_string(&row - &rows[0]));
    ASSERT_EQ(0, mkdir(base.c_str(), 0755)) << row.name;
    Notice locked, release, waiter_locked, waiter_release;
    ForkedChild holder([&]() {
      StrelLock lock;
      AcquireLock(base, false, true, &lock);
      locked.Give();
      release.Take();
      return 0;
    });
    ASSERT_TRUE(locked.Take()) << row.name;
    ForkedChild waiter([&]() {
      StrelLock lock;
      AcquireLock(base, false, true, &lock);
      waiter_locked.Give();
      waiter_release.Take();
      return 0;
    });
    ASSERT_TRUE(waiter.WaitForStderr("Waiting for it to complete..."))
        << row.name;
    row.remove(base);
    release.Give();
    EXPECT_EQ(0, ExitCode(holder.Wait())) << row.name;
    ASSERT_TRUE(waiter_locked.Take()) << row.name << waiter.Stderr();

    EXPECT_EQ(waiter.pid(), LockHolder(base)) << row.name;
    EXPECT_THAT(ReadWholeFile(base + "/lock"),
                HasSubstr("pid=" + std::to_string(waiter.pid()) + "\n"))
        << row.name;
    ForkedChild newcomer([&]() {
      StrelLock lock;
      AcquireLock(base, false, false, &lock);
      return 0;
    });
    EXPECT_EQ(2, ExitCode(newcomer.Wait())) << row.name << newcomer.Stderr();
    waiter_release.Give();
    EXPECT_EQ(0, ExitCode(waiter.Wait())) << row.name;
  }
}

// The set-up hands the lock the output base its walk judged. The lock is
// then taken in that directory while it is still the one the name leads to;
// once it was removed or renamed away meanwhile (an expunge, a move), the
// lock is taken again in the directory now of that name, as a walk finds
// it. Either way the handed descriptor is closed.
TEST_F(LockTest, LockInTheJudgedOutputBaseIsTakenWhereTheNameLeads) {
  struct Row {
    const char* name;
    std::function<void(const std::string& base)> change;
  };
  const std::vector<Row> rows = {
      {"unchanged", [](const std::string&) {}},
      {"removed and made again",
       [](const std::string& base) {
         ASSERT_EQ(0, rmdir(base.c_str()));
         ASSERT_EQ(0, mkdir(base.c_str(), 0700));
       }},
      {"renamed away, another made",
       [](const std::string& base) {
         ASSERT_EQ(0, rename(base.c_str(), (base + ".old").c_str()));
         ASSERT_EQ(0, mkdir(base.c_str(), 0700));
       }},
  };
  for (const Row& row : rows) {
    const std::string base =
        dir_.Join(std::string("judged-") + std::to_string(&row - &rows[0]));
    Notice locked, release;
    ForkedChild client([&]() {
      std::string why;
      const int base_fd = OpenOrMakeOutputBase(base, nullptr, &why);
      if (base_fd < 0) return 10;
      row.change(base);
      StrelLock lock;
      AcquireLockInJudgedBase(base, base_fd, false, true, &lock);
      if (fcntl(base_fd, F_GETFD) != -1 || errno != EBADF) return 11;
      locked.Give();
      release.Take();
      return 0;
    });
    ASSERT_TRUE(locked.Take()) << row.name << client.Stderr();
    EXPECT_EQ(client.pid(), LockHolder(base)) << row.name;
    release.Give();
    EXPECT_EQ(0, ExitCode(client.Wait())) << row.name << client.Stderr();
  }
}

}  // namespace
}  // namespace strel
