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

// Works at two levels: the first tests hand strings and numbers straight to the parsers and
// formatters, and the fixture tests build output bases under a fresh temporary root and run
// FindServers or TryAcquireLock on them. OutputBase() writes the pid, command line and optional
// activity file, while forked processes supply pids that are alive, gone or holding a lock. The
// entries FindServers returns are checked one by one and then passed to FormatServerTable. Start
// times and altered file modes have to be put in place after OutputBase() has made the directory
// and before FindServers reads it.
TEST(ServerInventoryTest, ParsesOnlyWellFormedActivity) {
  struct Row {
    const char* content;
    bool ok;
    int running;
    int64_t millis;
  };
  // The accepted form is two unsigned numbers with one space between them and a single newline at
  // the end. 99999999999999999999 is above the int64_t maximum of 9223372036854775807 and must be
  // refused, not wrapped. 2000000 would fit an int, so its refusal needs a separate cap on the
  // count.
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
    // A new Activity per row keeps numbers parsed from one row from satisfying the checks of the
    // next.
    Activity activity;
    EXPECT_EQ(row.ok, ParseActivity(row.content, &activity))
        << "content '" << row.content << "'";
    // After a refusal the fields are not looked at, so nothing is promised here about what a
    // failed parse leaves in them.
    if (row.ok) {
      EXPECT_EQ(row.running, activity.running) << row.content;
      EXPECT_EQ(row.millis, activity.epoch_millis) << row.content;
    }
  }
}

TEST(ServerInventoryTest, FormatsDurationsAndMemory) {
  // At most two units are shown, the smaller padded to two digits, and the remainder is cut off,
  // not rounded: 86399 s is 23 h 59 min 59 s and reads 23h59m, and 90061 = 86400 + 3600 + 61 reads
  // 1d01h.
  const std::pair<uint64_t, const char*> durations[] = {
      {0, "0s"},        {59, "59s"},      {60, "1m00s"},
      {3599, "59m59s"}, {3600, "1h00m"},  {86399, "23h59m"},
      {86400, "1d00h"}, {90061, "1d01h"}, {400 * 86400ull, "400d00h"},
  };
  for (const auto& row : durations) {
    EXPECT_EQ(row.second, FormatDuration(row.first)) << row.first << " s";
  }
  // The input is in KiB, so the unit changes at 1024 and at 1024 * 1024. M has one decimal and G
  // two: 1536 / 1024 gives 1.5M, and 1572864 / 1048576 gives 1.50G.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0K"},      {1023, "1023K"},        {1024, "1.0M"},
      {1536, "1.5M"}, {1024 * 1024, "1.00G"}, {3 * 1024 * 1024 / 2, "1.50G"},
  };
  for (const auto& row : sizes) {
    EXPECT_EQ(row.second, FormatMemory(row.first)) << row.first << " KiB";
  }
}

TEST(ServerInventoryTest, FindsArgumentValues) {
  // The s suffix builds the string from the literal's full length. Converted from a plain const
  // char*, it would end at the first NUL and hold just "java".
  const std::string cmdline =
      "java\0--workspace_directory=/a b/ws\0--install_md5=abc\0"
      "--workspace_directory_x=no"s;
  // A value runs up to the next NUL, so the space inside it is kept. The longer name
  // --workspace_directory_x must not be taken for this one.
  EXPECT_EQ("/a b/ws", ArgumentValue(cmdline, "workspace_directory"));
  EXPECT_EQ("abc", ArgumentValue(cmdline, "install_md5"));
  EXPECT_EQ("", ArgumentValue(cmdline, "output_base"));
  EXPECT_EQ("", ArgumentValue("", "install_md5"));
}

// A child that sleeps until it is killed, reaped by the destructor.
class Child {
 public:
  // In the child fork() returns 0, and that branch never leaves the constructor, so the child does
  // not run a second copy of the test.
  Child() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      // _exit skips the exit handlers and stdio buffers inherited from the test process, which
      // exit() would run and flush again.
      _exit(0);
    }
  }
  ~Child() {
    // After a failed fork pid_ is -1, and kill(-1, SIGKILL) would go to every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // With WNOHANG, waitpid returns 0 while the child is still running, its pid once it has ended,
  // and -1 on error.
  bool Alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

class ServerInventoryDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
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
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a string.
    EXPECT_TRUE(strel_util::MakeDirectories(server, 0700));
    EXPECT_TRUE(strel_util::WriteFile(
        pid, strel_util::JoinPath(server, kServerPidFile), 0644));
    // The name becomes the end of the workspace path, so a_live should read back as /ws/a_live.
    // The second literal starts with the NUL that ends that argument.
    const std::string cmdline = "java\0--workspace_directory=/ws/"s + name +
                                "\0--install_md5=0123456789abcdef"s;
    EXPECT_TRUE(strel_util::WriteFile(
        cmdline, strel_util::JoinPath(server, kCmdlineFile), 0644));
    // An empty activity stands for a missing file, not for a file with no content.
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
  // A process that is gone without removing the address it published.
  const std::string gone = OutputBase("d_gone", std::to_string(exited_pid), "");
  ASSERT_TRUE(strel_util::WriteFile(
      "127.0.0.1:1",
      strel_util::JoinPath(strel_util::JoinPath(gone, kServerDirectory),
                           kCommandPortFile),
      0600));
  // A server that ended by shutdown or idle time-out: it took its address
  // with it and left its pid file. It has ended: not listed.
  OutputBase("d_ended", std::to_string(exited_pid), "0 1000\n");
  // The same, while its parent has not reaped it yet.
  Child zombie;
  kill(zombie.pid(), SIGKILL);
  for (int i = 0; i < 1000 && !ProcessHasEnded(zombie.pid()); ++i) {
    usleep(10000);
  }
  ASSERT_TRUE(ProcessHasEnded(zombie.pid()));
  ASSERT_FALSE(ProcessHasEnded(getpid()));
  OutputBase("d_ended_unreaped", std::to_string(zombie.pid()), "");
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
  EXPECT_EQ("", running.version) << "no install base on record";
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

// Paths are bytes: well-formed UTF-8 stays as it is, what JSON cannot hold
// raw is escaped, and a byte of no UTF-8 sequence becomes the lone
// surrogate U+DC00 plus the byte, so that a reader gets the bytes back.
TEST(ServerInventoryTest, JsonStringsCarryEveryByte) {
  struct Row {
    std::string text;
    const char* json;
  };
  const Row rows[] = {
      {"", "\"\""},
      {"/home/a b/ws", "\"/home/a b/ws\""},
      {"quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
      {"tab\tnl\n\x01\x7f", "\"tab\\u0009nl\\u000a\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xfe", "\"bad\\udcff\\udcfe\""},
      {"cut\xc3", "\"cut\\udcc3\""},
      {"\xc3(", "\"\\udcc3(\""},
      {"overlong\xc0\xaf", "\"overlong\\udcc0\\udcaf\""},
      {"nul\0x"s, "\"nul\\u0000x\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.json, JsonString(row.text)) << row.text;
  }
}

// The document for scripts: every key of every server, null where a value
// is not known, then the totals and the install bases.
TEST(ServerInventoryTest, JsonDocumentHasEveryKey) {
  ServerEntry live;
  live.output_base = "/r/ob";
  live.workspace = "/w s";
  live.install = "0123456789abcdef0123456789abcdef";
  live.version = "1.2.3";
  live.pid = 42;
  live.state = ServerState::kRunning;
  live.uptime_known = true;
  live.uptime_seconds = 90;
  live.activity_known = true;
  live.activity = {0, 1000};
  live.rss_known = true;
  live.rss_kib = 2;
  ServerEntry stale;
  stale.output_base = "/r/old";
  stale.pid = 7;
  InstallBaseEntry install;
  install.path = "/r/install/k";
  install.key = "k";
  install.size_known = true;
  install.size_bytes = 8192;
  install.links = 1;
  EXPECT_EQ(
      "{\n"
      "  \"servers\": [\n"
      "    {\"pid\": 42, \"state\": \"idle\", \"uptime_secs\": 90, "
      "\"idle_secs\": 60, \"rss_bytes\": 2048, \"install_key\": "
      "\"0123456789abcdef0123456789abcdef\", \"version\": \"1.2.3\", "
      "\"workspace\": \"/w s\", \"output_base\": \"/r/ob\"},\n"
      "    {\"pid\": 7, \"state\": \"stale\", \"uptime_secs\": null, "
      "\"idle_secs\": null, \"rss_bytes\": null, \"install_key\": null, "
      "\"version\": null, \"workspace\": null, \"output_base\": "
      "\"/r/old\"}\n"
      "  ],\n"
      "  \"totals\": {\"running\": 1, \"stale\": 1, \"untrusted\": 0, "
      "\"rss_bytes\": 2048},\n"
      "  \"install_bases\": [\n"
      "    {\"install_key\": \"k\", \"version\": null, \"size_bytes\": 8192, "
      "\"links\": 1, \"path\": \"/r/install/k\"}\n"
      "  ]\n"
      "}\n",
      FormatServerJson({live, stale}, {install}, 61000));
  EXPECT_EQ(
      "{\n  \"servers\": [],\n  \"totals\": {\"running\": 0, "
      "\"stale\": 0, \"untrusted\": 0, \"rss_bytes\": 0},\n"
      "  \"install_bases\": []\n}\n",
      FormatServerJson({}, {}, 0));
}

// A dead server's files are removed only in a directory whose whole way
// the trust walk judged, through the descriptor it judged: below a
// directory another user can write, nothing is removed.
TEST_F(ServerInventoryDirTest, ServerFilesAreRemovedOnlyInATrustedDirectory) {
  const std::vector<const char*> names = {kServerPidFile, kCommandPortFile};
  const std::string base = OutputBase("dead", "1", "");
  const std::string server = strel_util::JoinPath(base, kServerDirectory);
  ASSERT_TRUE(strel_util::WriteFile(
      "x", strel_util::JoinPath(server, kCommandPortFile), 0600));
  std::string why;
  EXPECT_TRUE(RemoveFromTrustedDirectory(server, names, &why)) << why;
  EXPECT_FALSE(
      strel_util::PathExists(strel_util::JoinPath(server, kServerPidFile)));
  EXPECT_FALSE(
      strel_util::PathExists(strel_util::JoinPath(server, kCommandPortFile)));

  const std::string open_parent = strel_util::JoinPath(root_, "shared");
  ASSERT_EQ(0, mkdir(open_parent.c_str(), 0777));
  ASSERT_EQ(0, chmod(open_parent.c_str(), 0777));
  ASSERT_EQ(0, chown(open_parent.c_str(), 65534, 65534));
  const std::string below = strel_util::JoinPath(open_parent, "server");
  ASSERT_TRUE(strel_util::MakeDirectories(below, 0700));
  const std::string pid_file = strel_util::JoinPath(below, kServerPidFile);
  ASSERT_TRUE(strel_util::WriteFile("1", pid_file, 0600));
  why.clear();
  EXPECT_FALSE(RemoveFromTrustedDirectory(below, names, &why));
  EXPECT_NE(std::string::npos, why.find("uid 65534")) << why;
  EXPECT_TRUE(strel_util::PathExists(pid_file));
}

TEST_F(ServerInventoryDirTest, LockHeldElsewhereIsNotWaitedFor) {
  const std::string base = OutputBase("held", "1", "");
  const std::string lock = strel_util::JoinPath(base, kLockFile);
  // The file must exist beforehand, since a missing one is refused. Its mode 0644 is what the
  // narrowing check at the end starts from.
  ASSERT_TRUE(strel_util::WriteFile("", lock, 0644));
  int ready[2];
  // The pipe puts the processes in order: the parent's read blocks until the child has tried for
  // the lock and reported y or n.
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  if (holder == 0) {
    StrelLock held;
    int held_by = 0;
    const bool taken =
        TryAcquireLock(base, &held, &held_by) == LockAttempt::kTaken;
    if (write(ready[1], taken ? "y" : "n", 1) != 1) _exit(1);
    // The child keeps the lock by staying alive until the parent kills it.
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
  // kill does not wait for the process to end. After waitpid the holder is gone and its lock with
  // it, so the next attempt cannot race with its exit.
  waitpid(holder, nullptr, 0);
  ASSERT_EQ(LockAttempt::kTaken, TryAcquireLock(base, &taken, &held_by))
      << "a lock its holder gave up is free";
  std::string record;
  ASSERT_TRUE(strel_util::ReadFile(lock, &record, 4096));
  // Position 0 and the test's own pid show that the dead holder's record was replaced, not
  // appended to.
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
    // Sets up the case and reports whether that worked, so that a failed setup is not mistaken for
    // a refusal.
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
         // A hard link looks like an ordinary file of the user's own; its link count of 2 is what
         // gives it away.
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
    // symlink, link and mkfifo fail if the name exists, so leftovers of the previous row go first.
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
  // lstat does not follow links, so even a dangling link left at this path would be noticed.
  EXPECT_NE(0, lstat(lock.c_str(), &info)) << "a missing lock file is created";
}

}  // namespace
}  // namespace strel
