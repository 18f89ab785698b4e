// The server inventory's own rules: what counts as an activity record, how
// durations and sizes read, and how the files of an output base and the live
// process together decide whether a server is running, stale or not to be
// trusted. The output bases are real directories and the "servers" real
// child processes, so the identity checks see what they see in use.
#include "src/main/cpp/server_inventory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/util/file.h"

namespace strel {
namespace {

using std::string_literals::operator""s;

TEST(ServerInventoryTest, ParsesOnlyWellFormedActivity) {
  struct Row {
    const char* content;
    bool ok;
    int running;
    int64_t millis;
  };
  const Row rows[] = {
      {"0 1700000000000\n", true, 0, 1700000000000},
      {"3 12\n", true, 3, 12},
      {"", false, 0, 0},
      {"0 1700000000000", false, 0, 0},     // half written: no newline
      {"0  1700000000000\n", false, 0, 0},  // two spaces
      {"-1 5\n", false, 0, 0},              // a sign
      {"1 5\n\n", false, 0, 0},             // trailing bytes
      {"1\n", false, 0, 0},                 // one number
      {"x 5\n", false, 0, 0},
      {"1 99999999999999999999\n", false, 0, 0},  // too large
      {"2000000 5\n", false, 0, 0},               // not a count of commands
  };
  for (const Row& row : rows) {
    Activity activity;
    EXPECT_EQ(row.ok, ParseActivity(row.content, &activity))
        << "content '" << row.content << "'";
    if (row.ok) {
      EXPECT_EQ(row.running, activity.running) << row.content;
      EXPECT_EQ(row.millis, activity.epoch_millis) << row.content;
    }
  }
}

TEST(ServerInventoryTest, FormatsDurationsAndMemory) {
  const std::pair<uint64_t, const char*> durations[] = {
      {0, "0s"},        {59, "59s"},      {60, "1m00s"},
      {3599, "59m59s"}, {3600, "1h00m"},  {86399, "23h59m"},
      {86400, "1d00h"}, {90061, "1d01h"}, {400 * 86400ull, "400d00h"},
  };
  for (const auto& row : durations) {
    EXPECT_EQ(row.second, FormatDuration(row.first)) << row.first << " s";
  }
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0K"},      {1023, "1023K"},        {1024, "1.0M"},
      {1536, "1.5M"}, {1024 * 1024, "1.00G"}, {3 * 1024 * 1024 / 2, "1.50G"},
  };
  for (const auto& row : sizes) {
    EXPECT_EQ(row.second, FormatMemory(row.first)) << row.first << " KiB";
  }
}

TEST(ServerInventoryTest, FindsArgumentValues) {
  const std::string cmdline =
      "java\0--workspace_directory=/a b/ws\0--install_md5=abc\0"
      "--workspace_directory_x=no"s;
  EXPECT_EQ("/a b/ws", ArgumentValue(cmdline, "workspace_directory"));
  EXPECT_EQ("abc", ArgumentValue(cmdline, "install_md5"));
  EXPECT_EQ("", ArgumentValue(cmdline, "output_base"));
  EXPECT_EQ("", ArgumentValue("", "install_md5"));
}

// A child that sleeps until it is killed, reaped by the destructor.
class Child {
 public:
  Child() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool Alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

class ServerInventoryDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/server_inventory_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
  }
  void TearDown() override {
    ASSERT_EQ(0, system(("rm -rf '" + root_ + "'").c_str()));
  }

  // An output base named name whose server directory holds these files.
  std::string OutputBase(const std::string& name, const std::string& pid,
                         const std::string& activity) {
    const std::string base = strel_util::JoinPath(root_, name);
    const std::string server = strel_util::JoinPath(base, kServerDirectory);
    EXPECT_TRUE(strel_util::MakeDirectories(server, 0700));
    EXPECT_TRUE(strel_util::WriteFile(
        pid, strel_util::JoinPath(server, kServerPidFile), 0644));
    const std::string cmdline = "java\0--workspace_directory=/ws/"s + name +
                                "\0--install_md5=0123456789abcdef"s;
    EXPECT_TRUE(strel_util::WriteFile(
        cmdline, strel_util::JoinPath(server, kCmdlineFile), 0644));
    if (!activity.empty()) {
      EXPECT_TRUE(strel_util::WriteFile(
          activity, strel_util::JoinPath(server, kActivityFile), 0600));
    }
    return base;
  }

  std::string root_;
};

TEST_F(ServerInventoryDirTest, TellsRunningFromStaleAndUntrusted) {
  Child server;
  Child stranger;
  Child exited;
  const int exited_pid = exited.pid();
  kill(exited_pid, SIGKILL);
  waitpid(exited_pid, nullptr, 0);

  // The live server: its start time is on record.
  const std::string live =
      OutputBase("a_live", std::to_string(server.pid()), "0 1000\n");
  WriteSystemSpecificProcessIdentifier(
      strel_util::JoinPath(live, kServerDirectory), server.pid());
  // A pid file naming an unrelated live process, with no start time.
  OutputBase("b_planted", std::to_string(stranger.pid()), "");
  // The same with another process's start time on record.
  const std::string wrong =
      OutputBase("c_wrong_start", std::to_string(stranger.pid()), "");
  ASSERT_TRUE(strel_util::WriteFile(
      "1",
      strel_util::JoinPath(strel_util::JoinPath(wrong, kServerDirectory),
                           kServerStartTimeFile),
      0644));
  // A process that is gone.
  OutputBase("d_gone", std::to_string(exited_pid), "");
  // A server directory that others may write.
  const std::string open = OutputBase("e_open", "1", "");
  ASSERT_EQ(0,
            chmod(strel_util::JoinPath(open, kServerDirectory).c_str(), 0777));
  // A planted pid file that is not the user's alone.
  const std::string planted = OutputBase("f_writable_pid", "1", "");
  ASSERT_EQ(0, chmod(strel_util::JoinPath(
                         strel_util::JoinPath(planted, kServerDirectory),
                         kServerPidFile)
                         .c_str(),
                     0666));
  // No server files at all, and the install bases: not listed.
  ASSERT_TRUE(strel_util::MakeDirectories(
      strel_util::JoinPath(root_, "g_empty"), 0755));
  ASSERT_TRUE(strel_util::MakeDirectories(
      strel_util::JoinPath(strel_util::JoinPath(root_, "install"), "x/server"),
      0755));

  const std::vector<ServerEntry> entries = FindServers(root_);
  struct Row {
    const char* name;
    ServerState state;
  };
  const Row rows[] = {
      {"a_live", ServerState::kRunning},
      {"b_planted", ServerState::kStale},
      {"c_wrong_start", ServerState::kStale},
      {"d_gone", ServerState::kStale},
      {"e_open", ServerState::kUntrusted},
      {"f_writable_pid", ServerState::kUntrusted},
  };
  ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(strel_util::JoinPath(root_, rows[i].name),
              entries[i].output_base);
    EXPECT_EQ(rows[i].state, entries[i].state) << rows[i].name;
  }
  const ServerEntry& running = entries[0];
  EXPECT_EQ("/ws/a_live", running.workspace);
  EXPECT_EQ("0123456789abcdef", running.install);
  EXPECT_TRUE(running.activity_known);
  EXPECT_TRUE(running.rss_known);
  EXPECT_GT(running.rss_kib, 0u);
  EXPECT_TRUE(running.uptime_known);
  EXPECT_TRUE(stranger.Alive()) << "the inventory must signal nothing";

  const std::string table = FormatServerTable(entries, 61000);
  EXPECT_EQ(0u, table.find("PID")) << table;
  EXPECT_NE(std::string::npos, table.find(std::to_string(server.pid()) + "  "))
      << table;
  EXPECT_NE(std::string::npos, table.find(" idle ")) << table;
  EXPECT_NE(std::string::npos, table.find(" 1m00s ")) << table;
  EXPECT_NE(std::string::npos,
            table.find("\n1 server running, " + FormatMemory(running.rss_kib) +
                       " resident in total; 3 stale; 2 untrusted, skipped\n"))
      << table;
}

TEST_F(ServerInventoryDirTest, LockHeldElsewhereIsNotWaitedFor) {
  const std::string base = OutputBase("held", "1", "");
  const std::string lock = strel_util::JoinPath(base, kLockFile);
  ASSERT_TRUE(strel_util::WriteFile("", lock, 0644));
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  if (holder == 0) {
    StrelLock held;
    int held_by = 0;
    const bool taken =
        TryAcquireLock(base, &held, &held_by) == LockAttempt::kTaken;
    if (write(ready[1], taken ? "y" : "n", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(1, read(ready[0], &answer, 1));
  ASSERT_EQ('y', answer) << "the child could not take a free lock";

  StrelLock taken;
  int held_by = 0;
  EXPECT_EQ(LockAttempt::kHeld, TryAcquireLock(base, &taken, &held_by));
  EXPECT_EQ(holder, held_by);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_EQ(LockAttempt::kTaken, TryAcquireLock(base, &taken, &held_by))
      << "a lock its holder gave up is free";
  std::string record;
  ASSERT_TRUE(strel_util::ReadFile(lock, &record, 4096));
  EXPECT_EQ(
      0u, record.find("owner=launcher\npid=" + std::to_string(getpid()) + "\n"))
      << record;
  struct stat info;
  ASSERT_EQ(0, stat(lock.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777) << "a wider lock file is narrowed";
  ReleaseLock(&taken);
  close(ready[0]);
  close(ready[1]);
}

// A lock file the client would refuse is refused here too, without ending
// the process (the inventory goes on to the next output base), and nothing
// is created or followed.
TEST_F(ServerInventoryDirTest, UnusableLockFilesAreRefusedQuietly) {
  const std::string base = OutputBase("refused", "1", "");
  const std::string lock = strel_util::JoinPath(base, kLockFile);
  const std::string other = strel_util::JoinPath(root_, "other_file");
  struct Row {
    const char* what;
    std::function<bool()> plant;
  };
  const Row rows[] = {
      {"missing", [] { return true; }},
      {"a link to another file",
       [&] {
         return strel_util::WriteFile("keep", other, 0600) &&
                symlink(other.c_str(), lock.c_str()) == 0;
       }},
      {"a second name of another file",
       [&] {
         return strel_util::WriteFile("keep", other, 0600) &&
                link(other.c_str(), lock.c_str()) == 0;
       }},
      {"a FIFO", [&] { return mkfifo(lock.c_str(), 0600) == 0; }},
      {"another user's file",
       [&] {
         return strel_util::WriteFile("keep", lock, 0600) &&
                chown(lock.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Row& row : rows) {
    unlink(lock.c_str());
    unlink(other.c_str());
    ASSERT_TRUE(row.plant()) << row.what;
    StrelLock taken;
    int held_by = 0;
    EXPECT_EQ(LockAttempt::kUnusable, TryAcquireLock(base, &taken, &held_by))
        << row.what;
    std::string content;
    if (strel_util::ReadFile(other, &content, 4096)) {
      EXPECT_EQ("keep", content) << row.what << ": another file was written";
    }
  }
  unlink(lock.c_str());
  unlink(other.c_str());
  struct stat info;
  StrelLock taken;
  int held_by = 0;
  EXPECT_EQ(LockAttempt::kUnusable, TryAcquireLock(base, &taken, &held_by));
  EXPECT_NE(0, lstat(lock.c_str(), &info)) << "a missing lock file is created";
}

}  // namespace
}  // namespace strel
