// Tests of the server life-cycle decisions that do not need a running
// server: which argument differences force a restart, how the pid file is
// read (a wrong answer here either kills a healthy server or trusts a
// stranger's process id), and each reuse-or-replace decision against a fake
// host, so that a wrong decision shows here in milliseconds rather than only
// in the end-to-end tests with real JVMs.
#include "src/main/cpp/strel_lifecycle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_java.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/install_test_util.h"

namespace strel {
namespace {

using install_test::TempDir;
using Args = std::vector<std::string>;

struct KillCase {
  const char* name;
  Args old_args;
  Args new_args;
  bool needs_kill;
};

// Every volatile prefix alone tolerates a changed value; anything else, a
// prefix that matches on one side only, or a change in length does not.
TEST(ServerNeedsToBeKilledTest, Table) {
  const Args base = {"quarn(src)",           "-Xverify:none",
                     "--max_idle_secs=10",   "--connect_timeout_secs=10",
                     "--client_debug=false", "--option_sources="};
  const KillCase cases[] = {
      {"identical", base, base, false},
      {"max_idle_secs changed",
       base,
       {"quarn(src)", "-Xverify:none", "--max_idle_secs=99",
        "--connect_timeout_secs=10", "--client_debug=false",
        "--option_sources="},
       false},
      {"all volatile values changed",
       base,
       {"quarn(src)", "-Xverify:none", "--max_idle_secs=1",
        "--connect_timeout_secs=2", "--client_debug=true",
        "--option_sources=a:b"},
       false},
      {"jvm flag changed",
       base,
       {"quarn(src)", "-Xmx1g", "--max_idle_secs=10",
        "--connect_timeout_secs=10", "--client_debug=false",
        "--option_sources="},
       true},
      {"batch replaces max_idle_secs",
       base,
       {"quarn(src)", "-Xverify:none", "--batch", "--connect_timeout_secs=10",
        "--client_debug=false", "--option_sources="},
       true},
      {"one element more",
       base,
       {"quarn(src)", "-Xverify:none", "--max_idle_secs=10",
        "--connect_timeout_secs=10", "--client_debug=false",
        "--option_sources=", "--watchfs"},
       true},
      {"class-data archive made, then used",
       {"quarn(src)", "-XX:ArchiveClassesAtExit=/o/class_data/k.dump",
        "--max_idle_secs=10"},
       {"quarn(src)", "-XX:SharedArchiveFile=/o/class_data/k-9.jsa",
        "--max_idle_secs=10"},
       false},
      {"class-data sharing turned off",
       {"quarn(src)", "-XX:SharedArchiveFile=/o/class_data/k-9.jsa",
        "-XX:+VerifySharedSpaces", "--max_idle_secs=10"},
       {"quarn(src)", "--max_idle_secs=10"},
       false},
      {"empty old list (unreadable cmdline)", {}, base, true},
      {"both empty", {}, {}, false},
      {"volatile prefix not at the same index",
       {"--max_idle_secs=1", "x"},
       {"x", "--max_idle_secs=1"},
       true},
  };
  for (const KillCase& c : cases) {
    EXPECT_EQ(c.needs_kill, ServerNeedsToBeKilled(c.old_args, c.new_args))
        << "case: " << c.name;
  }
}

struct PidCase {
  const char* name;
  const char* content;  // null: no pid file at all
  int expected;
};

TEST(GetServerPidTest, Table) {
  const PidCase cases[] = {
      {"plain number", "12345", 12345},
      {"leading blanks", "  42", 42},
      {"zero", "0", 0},
      {"negative", "-7", -7},
      {"trailing newline", "12345\n", -1},
      {"text", "pid", -1},
      {"empty", "", -1},
      {"more than 32 bytes is cut and overflows",
       "1234567890123456789012345678901234", -1},
      {"out of 32-bit range", "4294967296", -1},
      {"missing file", nullptr, -1},
  };
  for (const PidCase& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    if (c.content != nullptr) {
      FILE* f = fopen(dir.Join(kServerPidFile).c_str(), "w");
      ASSERT_NE(nullptr, f);
      fputs(c.content, f);
      fclose(f);
    }
    EXPECT_EQ(c.expected, GetServerPid(dir.path())) << "case: " << c.name;
  }
}

// The 32-byte limit must not make a valid pid followed by junk beyond the
// limit look valid: only the first 32 bytes are read, and they must all be
// the number.
TEST(GetServerPidTest, ReadsAtMost32Bytes) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string padded = std::string(28, ' ') + "4321" + "garbage";
  FILE* f = fopen(dir.Join(kServerPidFile).c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs(padded.c_str(), f);
  fclose(f);
  EXPECT_EQ(4321, GetServerPid(dir.path()));
}

// A server directory and process table held in memory. Every change the
// decisions make is recorded, so a row can compare all of it at once.
class FakeServerHost : public ServerHost {
 public:
  std::string PathOf(const char* name) const override {
    return std::string("/fake/server/") + name;
  }
  bool ReadFile(const char* name, std::string* content, int max_size) override {
    auto it = files.find(name);
    if (it == files.end() && std::string(name) == kCommandPortFile &&
        Answers()) {
      *content = "127.0.0.1:4000";  // published once the server answers
      return true;
    }
    if (it == files.end()) return false;
    *content = max_size > 0 ? it->second.substr(0, max_size) : it->second;
    return true;
  }
  bool WriteFile(const char* name, const std::string& content,
                 unsigned int mode) override {
    files[name] = content;
    modes[name] = mode;
    return true;
  }
  bool RemoveFile(const char* name) override {
    if (undeletable.count(name) != 0) return false;
    files.erase(name);
    return true;
  }
  bool IsServerProcess(int pid) override { return servers.count(pid) != 0; }
  bool CwdIsOtherThan(int pid, const std::string& dir) override {
    auto it = cwds.find(pid);
    return it != cwds.end() && it->second != dir;
  }
  std::string CwdOf(int pid) override {
    auto it = cwds.find(pid);
    return it == cwds.end() ? "" : it->second;
  }
  void Kill(int pid) override {
    killed.push_back(pid);
    servers.erase(pid);
  }
  bool PortRefuses(const LoopbackAddress& address) override {
    probed.push_back(address.port);
    return refusing_ports.count(address.port) != 0;
  }
  bool AwaitExit(int pid, unsigned int wait_seconds) override {
    waited.push_back(pid);
    wait_limits.push_back(wait_seconds);
    if (leaving.count(pid) == 0) return false;
    servers.erase(pid);
    return true;
  }
  bool ProcessAgeSeconds(int pid, uint64_t* seconds) override {
    auto it = ages.find(pid);
    if (it == ages.end()) return false;
    *seconds = it->second + now_ms / 1000;
    return true;
  }
  bool RecordUnrecordedServer(int pid) override {
    if (unrecorded.count(pid) == 0) return false;
    unrecorded.erase(pid);
    servers.insert(pid);
    rerecorded.push_back(pid);
    return true;
  }
  uint64_t NowMillis() override { return now_ms; }
  void WatchServerFiles() override { ++watches; }
  // Time passes up to the deadline, or up to the moment the port is
  // published or a process ends, if that comes first.
  void AwaitServerFiles(uint64_t deadline_millis) override {
    uint64_t until = deadline_millis;
    if (publish_at_ms >= 0 && static_cast<uint64_t>(publish_at_ms) > now_ms) {
      until = std::min(until, static_cast<uint64_t>(publish_at_ms));
    }
    now_ms = std::max(now_ms, until);
    for (auto it = ends_at_ms.begin(); it != ends_at_ms.end(); ++it) {
      if (now_ms >= it->second) servers.erase(it->first);
    }
  }
  // Whether the server answers a connection now.
  bool Answers() const {
    return publish_at_ms >= 0 && now_ms >= static_cast<uint64_t>(publish_at_ms);
  }

  std::map<std::string, std::string> files;
  std::map<std::string, unsigned int> modes;
  std::set<std::string> undeletable;
  std::set<int> servers;            // live processes that are our server
  std::map<int, std::string> cwds;  // working directories, where known
  std::vector<int> killed;
  std::set<int> refusing_ports;  // loopback ports nothing listens on
  std::set<int> leaving;         // servers that exit when waited for
  std::vector<int> probed;       // ports probed, in order
  std::vector<int> waited;       // pids waited for, in order
  std::vector<unsigned int> wait_limits;
  std::map<int, uint64_t> ages;        // seconds since start at time 0
  std::set<int> unrecorded;            // live servers without a start time
  std::vector<int> rerecorded;         // whose start time was recorded anew
  std::map<int, uint64_t> ends_at_ms;  // processes that end at that time
  uint64_t now_ms = 0;
  int64_t publish_at_ms = -1;  // when a server answers; -1 never
  int watches = 0;
};

// A connection that is or is not connected and counts the shutdowns asked
// of it.
class FakeStrelServer : public StrelServer {
 public:
  explicit FakeStrelServer(bool connected, FakeServerHost* host = nullptr)
      : host_(host) {
    connected_ = connected;
  }
  bool Connect() override {
    ++connect_attempts;
    connected_ = host_ != nullptr && host_->Answers();
    if (connected_) connected_at_ms = host_->now_ms;
    return connected_;
  }
  void Disconnect() override { connected_ = false; }
  // Answers with the next scripted reply: an exit code, or a refusal.
  unsigned int Communicate() override {
    ++sends;
    Reply reply{strel_util::kSuccess, false};
    if (!replies.empty()) {
      reply = replies.front();
      replies.erase(replies.begin());
    }
    command_refused_ = reply.refused;
    refusal_ = reply.refused ? "the server is shutting down" : "";
    if (reply.refused) connected_ = false;
    return reply.exit_code;
  }
  void KillRunningServer() override {
    ++kills;
    connected_ = false;
  }
  void Cancel() override {}
  void MakeConnected() { connected_ = true; }

  struct Reply {
    unsigned int exit_code;
    bool refused;
  };
  std::vector<Reply> replies;
  int kills = 0;
  int sends = 0;
  int connect_attempts = 0;
  uint64_t connected_at_ms = 0;

 private:
  FakeServerHost* host_;
};

// A server process that a fake client launched: alive while the fake host
// counts it among its servers.
class FakeStartup : public StrelServerStartup {
 public:
  FakeStartup(FakeServerHost* host, int pid) : host_(host), pid_(pid) {}
  bool IsStillAlive() override { return host_->IsServerProcess(pid_); }

 private:
  FakeServerHost* host_;
  int pid_;
};

// The driver's steps, recorded in order; a launch makes launched_pid a live
// server of the fake host that answers from answer_at_ms on (-1: never) and
// ends at end_at_ms (-1: never).
class FakeClientSteps : public ClientSteps {
 public:
  explicit FakeClientSteps(FakeServerHost* host) : host_(host) {}
  void ConnectToUsableServer(StrelServer* server) override {
    log.push_back("connect");
    static_cast<FakeStrelServer*>(server)->MakeConnected();
  }
  int ServerPid() override {
    const size_t i = std::min(pid_calls++, pids.size() - 1);
    return pids[i];
  }
  void BeforeCommand(int pid) override {
    log.push_back("send to " + std::to_string(pid));
  }
  void RetakeLockAndRecheck(StrelServer* /*server*/) override {
    log.push_back("relock");
  }
  void PrepareToStart() override { log.push_back("prepare"); }
  std::unique_ptr<StrelServerStartup> Launch() override {
    log.push_back("launch");
    host_->files[kServerPidFile] = std::to_string(launched_pid);
    host_->servers.insert(launched_pid);
    host_->ages[launched_pid] = 0;
    host_->publish_at_ms =
        answer_at_ms < 0 ? -1
                         : static_cast<int64_t>(host_->now_ms) + answer_at_ms;
    if (end_at_ms >= 0) {
      host_->ends_at_ms[launched_pid] = host_->now_ms + end_at_ms;
    }
    return std::make_unique<FakeStartup>(host_, launched_pid);
  }

  std::vector<std::string> log;
  std::vector<int> pids = {4242};
  size_t pid_calls = 0;
  int launched_pid = 5151;
  int64_t answer_at_ms = 140;
  int64_t end_at_ms = -1;

 private:
  FakeServerHost* host_;
};

const char kPid[] = "4242";
constexpr int kPidNumber = 4242;

// Which process a stale pid file leads to kill, and which restart reason it
// leaves. Only a live process that is still our server is killed; a reason
// recorded earlier (a new version, say) is never overwritten.
TEST(DisposeOfStaleServerTest, Table) {
  const std::string killed_message =
      "Killed non-responsive server process (pid=4242)\n";
  struct Row {
    const char* name;
    const char* pid_file;  // nullptr: none
    bool pid_is_our_server;
    RestartReason reason_before;
    std::vector<int> killed;
    RestartReason reason_after;
    std::string err;
  };
  const Row rows[] = {
      {"no pid file", nullptr, false, NO_RESTART, {}, NO_RESTART, ""},
      {"pid 0", "0", true, NO_RESTART, {}, NO_RESTART, ""},
      {"negative pid", "-3", true, NO_RESTART, {}, NO_RESTART, ""},
      {"text", "pid", true, NO_RESTART, {}, NO_RESTART, ""},
      {"pid with newline", "4242\n", true, NO_RESTART, {}, NO_RESTART, ""},
      {"dead or foreign pid",
       kPid,
       false,
       NO_RESTART,
       {},
       PID_FILE_BUT_NO_SERVER,
       ""},
      {"dead pid after a version change",
       kPid,
       false,
       NEW_VERSION,
       {},
       NEW_VERSION,
       ""},
      {"unresponsive server",
       kPid,
       true,
       NO_RESTART,
       {kPidNumber},
       SERVER_UNRESPONSIVE,
       killed_message},
      {"unresponsive server after an options change",
       kPid,
       true,
       NEW_OPTIONS,
       {kPidNumber},
       NEW_OPTIONS,
       killed_message},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServerHost host;
    if (row.pid_file != nullptr) host.files[kServerPidFile] = row.pid_file;
    if (row.pid_is_our_server) host.servers.insert(kPidNumber);
    RestartReason reason = row.reason_before;

    testing::internal::CaptureStderr();
    DisposeOfStaleServer(&host, &reason);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(host.killed, row.killed);
    EXPECT_EQ(reason, row.reason_after);
  }
}

// A live server that no longer answers: waited for when its published port
// refuses (it closed its port because it is going away), killed only if it
// does not exit within the grace period; killed at once when its port still
// listens or it publishes no usable address (it is hung). The address is the
// server's file, so one that is not a plain loopback address is never
// probed.
TEST(DisposeOfStaleServerTest, GoingAwayIsWaitedForHungIsKilled) {
  const std::string hung = "Killed non-responsive server process (pid=4242)\n";
  const std::string stuck =
      "Killed server process (pid=4242) that was going away but had not "
      "exited after 60 seconds\n";
  const std::string absurd_port = "127.0.0.1:" + std::string(4096, '9');
  struct Row {
    const char* name;
    std::string command_port;  // "-": no command_port file
    bool port_refuses;         // nothing listens on port 4000
    bool exits_when_waited;
    RestartReason reason_before;
    bool probed;
    bool waited;
    bool killed;
    RestartReason reason_after;
    std::string err;
  };
  const Row rows[] = {
      {"going away: exits while waited for", "127.0.0.1:4000", true, true,
       NO_RESTART, true, true, false, PID_FILE_BUT_NO_SERVER, ""},
      {"going away on IPv6", "[::1]:4000", true, true, NO_RESTART, true, true,
       false, PID_FILE_BUT_NO_SERVER, ""},
      {"going away, after a version change", "[0:0:0:0:0:0:0:1]:4000", true,
       true, NEW_VERSION, true, true, false, NEW_VERSION, ""},
      {"going away but never exits", "127.0.0.1:4000", true, false, NO_RESTART,
       true, true, true, SERVER_UNRESPONSIVE, stuck},
      {"hung: its port still listens", "127.0.0.1:4000", false, true,
       NO_RESTART, true, false, true, SERVER_UNRESPONSIVE, hung},
      {"hung, after an options change", "127.0.0.1:4000", false, true,
       NEW_OPTIONS, true, false, true, NEW_OPTIONS, hung},
      {"hung: no command_port (never listened)", "-", true, true, NO_RESTART,
       false, false, true, SERVER_UNRESPONSIVE, hung},
      {"hung: address is a name", "localhost:4000", true, true, NO_RESTART,
       false, false, true, SERVER_UNRESPONSIVE, hung},
      {"hung: port with a newline", "127.0.0.1:4000\n", true, true, NO_RESTART,
       false, false, true, SERVER_UNRESPONSIVE, hung},
      {"hung: absurd port", absurd_port, true, true, NO_RESTART, false, false,
       true, SERVER_UNRESPONSIVE, hung},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServerHost host;
    host.files[kServerPidFile] = kPid;
    if (row.command_port != "-") {
      host.files[kCommandPortFile] = row.command_port;
    }
    host.servers.insert(kPidNumber);
    if (row.port_refuses) host.refusing_ports.insert(4000);
    if (row.exits_when_waited) host.leaving.insert(kPidNumber);
    RestartReason reason = row.reason_before;

    testing::internal::CaptureStderr();
    DisposeOfStaleServer(&host, &reason);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(host.probed,
              row.probed ? std::vector<int>{4000} : std::vector<int>{});
    EXPECT_EQ(host.waited,
              row.waited ? std::vector<int>{kPidNumber} : std::vector<int>{});
    EXPECT_EQ(host.wait_limits, row.waited ? std::vector<unsigned int>{60}
                                           : std::vector<unsigned int>{});
    EXPECT_EQ(host.killed,
              row.killed ? std::vector<int>{kPidNumber} : std::vector<int>{});
    EXPECT_EQ(reason, row.reason_after);
    EXPECT_EQ(0u, host.servers.count(kPidNumber))
        << "the server must be gone afterwards";
  }
}

// Whether a connected server is reused or shut down, judged by the argument
// vector stored in cmdline against the one this client would start.
TEST(ReplaceServerIfOtherOptionsTest, Table) {
  const Args current = {"quarn(ws)",
                        "--max_idle_secs=10800",
                        "--connect_timeout_secs=30",
                        "--install_base=/root/install/abc",
                        "--output_base=/out/1",
                        "--workspace_directory=/ws",
                        "--client_debug=false",
                        "--option_sources="};
  auto with = [&current](size_t index, const std::string& value) {
    Args args = current;
    args[index] = value;
    return args;
  };
  auto joined = [](const Args& args) { return GetArgumentString(args); };
  // What a running server started with class-data sharing has on record,
  // in the JVM's part of the vector; this client compares without them.
  auto sharing = [](Args args) {
    args.insert(args.begin() + 1,
                {"-XX:SharedArchiveFile=/out/1/class_data/k-9.jsa",
                 "-XX:+VerifySharedSpaces"});
    return args;
  };
  const std::string warning =
      "WARNING: Running Quarn server needs to be killed, because the startup "
      "options are different.\n";
  struct Row {
    const char* name;
    bool connected;
    const char* cmdline;  // nullptr: no cmdline file
    std::string stored;   // cmdline's content when cmdline is not nullptr
    bool client_debug;
    bool replaced;
    std::string err;
  };
  const std::string other_install =
      "  was: --install_base=/root/install/def\n"
      "  now: --install_base=/root/install/abc\n";
  const std::string unknown =
      "  (the running server's startup options are not on record)\n";
  const std::vector<Row> rows = {
      {"same options: reused", true, "", joined(current), false, false, ""},
      {"only volatile options differ, a final NUL: reused", true, "",
       joined(with(1, "--max_idle_secs=5")) + std::string(1, '\0'), false,
       false,
       "INFO: --max_idle_secs=10800 takes effect when the server next "
       "starts; the running server keeps --max_idle_secs=5.\n"},
      {"only a client-side volatile option differs: reused", true, "",
       joined(with(2, "--connect_timeout_secs=5")), false, false, ""},
      {"other install: replaced", true, "",
       joined(with(3, "--install_base=/root/install/def")), false, true,
       warning + other_install},
      {"other workspace: replaced", true, "",
       joined(with(5, "--workspace_directory=/elsewhere")), false, true,
       warning + "  was: --workspace_directory=/elsewhere\n"
                 "  now: --workspace_directory=/ws\n"},
      {"other JVM option: replaced", true, "", joined(with(0, "quarn(other)")),
       false, true, warning + "  was: quarn(other)\n  now: quarn(ws)\n"},
      {"one argument fewer: replaced", true, "",
       joined(Args(current.begin(), current.end() - 1)), false, true,
       warning + "  was: (none)\n  now: --option_sources=\n"},
      {"no cmdline: replaced", true, nullptr, "", false, true,
       warning + unknown},
      {"empty cmdline: replaced", true, "", "", false, true, warning + unknown},
      {"not connected: nothing to do", false, "",
       joined(with(3, "--install_base=/x")), false, false, ""},
      {"server with an archive, a volatile option differs: reused", true, "",
       joined(sharing(with(1, "--max_idle_secs=5"))), false, false,
       "INFO: --max_idle_secs=10800 takes effect when the server next "
       "starts; the running server keeps --max_idle_secs=5.\n"},
      {"server with an archive, other workspace: replaced", true, "",
       joined(sharing(with(5, "--workspace_directory=/elsewhere"))), true, true,
       warning + "  was: --workspace_directory=/elsewhere\n"
                 "  now: --workspace_directory=/ws\n"
                 "CLIENT: Startup argument differs: old "
                 "'--workspace_directory=/elsewhere', new "
                 "'--workspace_directory=/ws'\n"},
      {"client_debug names the difference", true, "",
       joined(with(3, "--install_base=/root/install/def")), true, true,
       warning + other_install +
           "CLIENT: Startup argument differs: old "
           "'--install_base=/root/install/def', new "
           "'--install_base=/root/install/abc'\n"},
  };
  WorkspaceLayout layout;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServerHost host;
    if (row.cmdline != nullptr) host.files[kCmdlineFile] = row.stored;
    FakeStrelServer server(row.connected);
    StartupOptions options("Quarn", &layout);
    options.client_debug = row.client_debug;
    SetDebugLog(row.client_debug);
    RestartReason reason = NO_RESTART;

    testing::internal::CaptureStderr();
    ReplaceServerIfOtherOptions(&server, &host, current, options, &reason);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    SetDebugLog(false);
    EXPECT_EQ(server.kills, row.replaced ? 1 : 0);
    EXPECT_EQ(reason, row.replaced ? NEW_OPTIONS : NO_RESTART);
    EXPECT_EQ(server.Connected(), row.connected && !row.replaced);
  }
}

// Before a start the previous server's address and cookies go, whether or
// not they were there, and cmdline describes the server about to start.
TEST(PrepareServerDirectoryTest, Table) {
  const Args args = {"quarn(ws)", "--max_idle_secs=10800", "-Dx=a b"};
  const std::string stored = GetArgumentString(args);
  struct Row {
    const char* name;
    bool previous_server_files;
    RestartReason reason_before;
    RestartReason reason_after;
  };
  const Row rows[] = {
      {"fresh directory", false, NO_RESTART, NO_DAEMON},
      {"previous server's files", true, NO_RESTART, NO_DAEMON},
      {"a reason recorded before", true, SERVER_UNRESPONSIVE,
       SERVER_UNRESPONSIVE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServerHost host;
    host.files[kServerPidFile] = kPid;
    host.files[kCmdlineFile] = "old";
    if (row.previous_server_files) {
      for (const char* name : kServerConnectionFiles) host.files[name] = "x";
    }
    RestartReason reason = row.reason_before;

    PrepareServerDirectory(&host, args, &reason);
    // The pid file stays: the launcher overwrites it for the new server,
    // and until then it names the process that may still need killing.
    EXPECT_EQ(host.files, (std::map<std::string, std::string>{
                              {kCmdlineFile, stored}, {kServerPidFile, kPid}}));
    EXPECT_EQ(host.modes[kCmdlineFile], 0644u);
    EXPECT_EQ(reason, row.reason_after);
  }
}

// A connection file that cannot be removed would let the previous server
// take the new server's command: the client stops instead.
TEST(PrepareServerDirectoryDeathTest, UndeletableConnectionFileEndsTheClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* name : kServerConnectionFiles) {
    SCOPED_TRACE(name);
    FakeServerHost host;
    host.undeletable.insert(name);
    RestartReason reason = NO_RESTART;
    EXPECT_EXIT(PrepareServerDirectory(&host, {"quarn(ws)"}, &reason),
                testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
                std::string("cannot remove '/fake/server/") + name +
                    "' of the previous server");
  }
}

// A server is kept only while it runs in the workspace itself; one whose
// directory cannot be looked at is kept too, since nothing shows it wrong.
TEST(ServerCwdIsWrongTest, Table) {
  struct Row {
    const char* name;
    const char* cwd;  // nullptr: unknown
    bool verbose;
    bool wrong;
    std::string err;
  };
  const Row rows[] = {
      {"in the workspace", "/ws", true, false, ""},
      {"cwd unknown", nullptr, true, false, ""},
      {"workspace renamed", "/ws-old", false, true, ""},
      {"workspace renamed, verbose", "/ws-old", true, true,
       "Server's cwd moved or deleted (/ws-old).\n"},
      {"workspace deleted, verbose", "/ws (deleted)", true, true,
       "Server's cwd moved or deleted (/ws (deleted)).\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServerHost host;
    if (row.cwd != nullptr) host.cwds[kPidNumber] = row.cwd;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ServerCwdIsWrong(&host, kPidNumber, "/ws", row.verbose),
              row.wrong);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
  }
}

// The real host reaches the server directory under the output base: what
// the decisions write and remove lands in the files the server and the
// next client use, and a file that was never there counts as removed.
TEST(PlatformServerHostTest, WorksOnTheServerDirectory) {
  TempDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string server_dir = base.Join(kServerDirectory);
  ASSERT_EQ(0, mkdir(server_dir.c_str(), 0700));
  PlatformServerHost host(base.path());
  EXPECT_EQ(host.PathOf(kCmdlineFile), server_dir + "/" + kCmdlineFile);

  FILE* f = fopen((server_dir + "/" + kCommandPortFile).c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("127.0.0.1:1", f);
  fclose(f);
  RestartReason reason = NO_RESTART;
  PrepareServerDirectory(&host, {"a", "b"}, &reason);
  for (const char* name : kServerConnectionFiles) {
    EXPECT_NE(0, access((server_dir + "/" + name).c_str(), F_OK)) << name;
  }
  std::string content;
  ASSERT_TRUE(host.ReadFile(kCmdlineFile, &content, 0));
  EXPECT_EQ(content, std::string("a\0b", 3));
  std::string first_byte;
  ASSERT_TRUE(host.ReadFile(kCmdlineFile, &first_byte, 1));
  EXPECT_EQ(first_byte, "a");
  EXPECT_FALSE(host.IsServerProcess(kPidNumber * 1000));
}

// Whether a command that did not end normally is sent again or reported:
// only a refusal (the server said it did not start the command) sends it
// again, after the refusing server has gone (waited for, killed when it
// stays) and the lock was taken anew; anything else is reported at once,
// since the command may have run.
TEST(HandCommandToServerTest, OnlyARefusalSendsTheCommandAgain) {
  using Reply = FakeStrelServer::Reply;
  const Reply refused{strel_util::kInternalError, true};
  const std::string too_many =
      "\nServer terminated abruptly (error code: 14, error message: 'the "
      "server is shutting down', log file: 'LOG')\n\n";
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    bool refusing_server_exits;
    unsigned int exit_code;
    int sends;
    std::vector<int> killed;
    std::vector<std::string> log;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"answered",
       {{0, false}},
       true,
       0,
       1,
       {},
       {"connect", "send to 4242"},
       ""},
      {"the server's own exit code",
       {{3, false}},
       true,
       3,
       1,
       {},
       {"connect", "send to 4242"},
       ""},
      {"an abrupt end is reported, not sent again",
       {{strel_util::kInternalError, false}, {0, false}},
       true,
       strel_util::kInternalError,
       1,
       {},
       {"connect", "send to 4242"},
       ""},
      {"refused once, then run by the next server",
       {refused, {5, false}},
       true,
       5,
       2,
       {},
       {"connect", "send to 4242", "relock", "connect", "send to 4343"},
       ""},
      {"refused, and the refusing server does not exit: killed",
       {refused, {0, false}},
       false,
       0,
       2,
       {4242},
       {"connect", "send to 4242", "relock", "connect", "send to 4343"},
       ""},
      {"refused by every server: reported after the last",
       {refused, refused, refused},
       true,
       strel_util::kInternalError,
       3,
       {},
       {"connect", "send to 4242", "relock", "connect", "send to 4343",
        "relock", "connect", "send to 4444"},
       too_many},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServerHost host;
    for (int pid : {4242, 4343, 4444}) {
      host.servers.insert(pid);
      if (row.refusing_server_exits) host.leaving.insert(pid);
    }
    FakeStrelServer server(false, &host);
    server.replies = row.replies;
    FakeClientSteps steps(&host);
    steps.pids = {4242, 4343, 4444};

    testing::internal::CaptureStderr();
    const CommandResult result =
        HandCommandToServer(&server, &host, &steps, 3, "LOG");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(result.sends, row.sends);
    EXPECT_EQ(server.sends, row.sends);
    EXPECT_EQ(steps.log, row.log);
    EXPECT_EQ(host.killed, row.killed);
    // Every refusing server is waited for before the next send.
    const std::vector<int> all = {4242, 4343, 4444};
    EXPECT_EQ(host.waited,
              std::vector<int>(all.begin(), all.begin() + row.sends - 1));
  }
}

// Waiting for a server or killing it. A server of this output base that has
// not published its port yet is waited for until the start time-out counted
// from its own start (its client may have died while it started); only one
// that stays silent past that, or whose age is unknown, is killed as
// non-responsive. A live server whose start time record is missing is
// identified by its arguments and used, never joined by a second one.
// Every wait finds the server the moment its port appears.
TEST(StartOrAwaitServerTest, WaitForAStartingServerOrKillIt) {
  const std::string killed =
      "Killed non-responsive server process (pid=4242)\n";
  struct Row {
    const char* name;
    bool pid_file;            // server.pid.txt names 4242
    bool live;                // 4242 is a live server of this base
    bool unrecorded;          // 4242 lives but its start time is missing
    int64_t age_secs;         // -1: its age is unknown
    int64_t publishes_at_ms;  // when 4242 answers; -1 never
    int64_t ends_at_ms;       // when 4242 ends; -1 never
    ServerWait wait;
    int pid;
    uint64_t connected_at_ms;  // when connected (for kConnected)
    std::vector<std::string> log;
    std::vector<int> killed;
    RestartReason reason;
    std::string err;
    bool cookies_published = false;  // the cookie files are there
  };
  const std::vector<std::string> started = {"prepare", "launch"};
  const std::vector<Row> rows = {
      {"no server: one is started and found at 140 ms",
       false,
       false,
       false,
       -1,
       -1,
       -1,
       ServerWait::kConnected,
       5151,
       140,
       started,
       {},
       NO_DAEMON,
       ".\n"},
      {"dead pid: one is started",
       true,
       false,
       false,
       -1,
       -1,
       -1,
       ServerWait::kConnected,
       5151,
       140,
       started,
       {},
       PID_FILE_BUT_NO_SERVER,
       ".\n"},
      {"client killed while its server started: that server is used",
       true,
       true,
       false,
       0,
       250,
       -1,
       ServerWait::kConnected,
       4242,
       250,
       {},
       {},
       NO_RESTART,
       "..\n"},
      {"a starting server that answers before the first dot prints nothing",
       true,
       true,
       false,
       3,
       1,
       -1,
       ServerWait::kConnected,
       4242,
       1,
       {},
       {},
       NO_RESTART,
       ""},
      {"a starting server that stays silent past its time-out is killed",
       true,
       true,
       false,
       110,
       -1,
       -1,
       ServerWait::kConnected,
       5151,
       10140,
       started,
       {4242},
       SERVER_UNRESPONSIVE,
       std::string(100, '.') + killed + ".\n"},
      {"a starting server that ends while waited for is replaced",
       true,
       true,
       false,
       0,
       -1,
       350,
       ServerWait::kConnected,
       5151,
       540,
       started,
       {},
       PID_FILE_BUT_NO_SERVER,
       ".....\n"},
      {"silent past its time-out already: killed at once",
       true,
       true,
       false,
       120,
       -1,
       -1,
       ServerWait::kConnected,
       5151,
       140,
       started,
       {4242},
       SERVER_UNRESPONSIVE,
       killed + ".\n"},
      {"only its port file is missing: it had published, killed",
       true,
       true,
       false,
       3,
       -1,
       -1,
       ServerWait::kConnected,
       5151,
       140,
       started,
       {4242},
       SERVER_UNRESPONSIVE,
       killed + ".\n",
       true},
      {"age unknown: killed at once",
       true,
       true,
       false,
       -1,
       -1,
       -1,
       ServerWait::kConnected,
       5151,
       140,
       started,
       {4242},
       SERVER_UNRESPONSIVE,
       killed + ".\n"},
      {"start time record missing, identified by its arguments: used",
       true,
       false,
       true,
       30,
       0,
       -1,
       ServerWait::kConnected,
       4242,
       0,
       {},
       {},
       NO_RESTART,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServerHost host;
    if (row.pid_file) host.files[kServerPidFile] = kPid;
    if (row.live) host.servers.insert(kPidNumber);
    if (row.unrecorded) host.unrecorded.insert(kPidNumber);
    if (row.age_secs >= 0) host.ages[kPidNumber] = row.age_secs;
    host.publish_at_ms = row.publishes_at_ms;
    if (row.ends_at_ms >= 0) host.ends_at_ms[kPidNumber] = row.ends_at_ms;
    if (row.cookies_published) {
      host.files[kRequestCookieFile] = "r";
      host.files[kResponseCookieFile] = "s";
    }
    FakeStrelServer server(false, &host);
    FakeClientSteps steps(&host);
    const ServerStartPlan plan = {{"java", "quarn(ws)"}, 120, true};
    RestartReason reason = NO_RESTART;

    testing::internal::CaptureStderr();
    const StartResult result =
        StartOrAwaitServer(&host, &steps, &server, plan, &reason);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(result.wait, row.wait);
    EXPECT_EQ(result.pid, row.pid);
    EXPECT_EQ(server.connected_at_ms, row.connected_at_ms);
    EXPECT_EQ(steps.log, row.log);
    EXPECT_EQ(host.killed, row.killed);
    EXPECT_EQ(reason, row.reason);
    EXPECT_EQ(host.rerecorded, row.unrecorded ? std::vector<int>{kPidNumber}
                                              : std::vector<int>{});
  }
}

// A server this client started that never answers, or ends first, is
// handed back to the caller to report, with its pid; the wait lasts the
// whole time-out and no longer.
TEST(StartOrAwaitServerTest, AStartedServerThatNeverAnswersIsHandedBack) {
  struct Row {
    const char* name;
    int64_t end_at_ms;
    ServerWait wait;
    uint64_t waited_ms;
  };
  const Row rows[] = {
      {"ends before it is ready", 250, ServerWait::kEnded, 300},
      {"never answers", -1, ServerWait::kTimedOut, 120000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServerHost host;
    FakeStrelServer server(false, &host);
    FakeClientSteps steps(&host);
    steps.answer_at_ms = -1;
    steps.end_at_ms = row.end_at_ms;
    const ServerStartPlan plan = {{"java", "quarn(ws)"}, 120, false};
    RestartReason reason = NO_RESTART;
    testing::internal::CaptureStderr();
    const StartResult result =
        StartOrAwaitServer(&host, &steps, &server, plan, &reason);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
        << "no dots with --client_debug";
    EXPECT_EQ(result.wait, row.wait);
    EXPECT_EQ(result.pid, 5151);
    EXPECT_EQ(host.now_ms, row.waited_ms);
    EXPECT_GE(host.watches, 1);
  }
}

// The connect loop finds a server the moment it publishes its port, however
// that falls between the dots, and the dots keep their pace of one per
// 100 ms waited.
TEST(AwaitServerTest, FindsTheServerWhenItAppearsAndDotsKeepTheirPace) {
  struct Row {
    int64_t answers_at_ms;
    std::string err;
    int attempts;
  };
  const Row rows[] = {
      {0, "", 1},      {60, "", 2},  // found before the first dot was due
      {114, ".\n", 3}, {140, ".\n", 3}, {350, "...\n", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answers_at_ms);
    FakeServerHost host;
    host.publish_at_ms = row.answers_at_ms;
    FakeStrelServer server(false, &host);
    testing::internal::CaptureStderr();
    const ServerWait wait = AwaitServer(
        &host, &server, 120000, [] { return true; }, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(wait, ServerWait::kConnected);
    EXPECT_EQ(host.now_ms, static_cast<uint64_t>(row.answers_at_ms));
    EXPECT_EQ(server.connect_attempts, row.attempts);
  }
}

// Which server --stop_servers stops: "idle" never one that runs a command
// or whose activity is unknown; "all" every running one; neither a server
// that is not the user's alone; a stale one only loses its files.
TEST(ChooseStopTest, Table) {
  struct Row {
    const char* name;
    bool trusted;
    bool running;
    int commands;  // -1: unknown
    bool idle_only;
    StopChoice choice;
  };
  const Row rows[] = {
      {"idle: no command", true, true, 0, true, StopChoice::kShutDown},
      {"idle: one command running", true, true, 1, true,
       StopChoice::kLeaveBusy},
      {"idle: activity unknown", true, true, -1, true,
       StopChoice::kLeaveUnknown},
      {"all: one command running", true, true, 1, false, StopChoice::kShutDown},
      {"all: activity unknown", true, true, -1, false, StopChoice::kShutDown},
      {"idle: stale", true, false, 0, true, StopChoice::kRemoveFiles},
      {"all: stale", true, false, -1, false, StopChoice::kRemoveFiles},
      {"idle: untrusted", false, true, 0, true, StopChoice::kSkipUntrusted},
      {"all: untrusted", false, true, 2, false, StopChoice::kSkipUntrusted},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ChooseStop(row.trusted, row.running, row.commands, row.idle_only),
              row.choice)
        << row.name;
  }
}

}  // namespace
}  // namespace strel
