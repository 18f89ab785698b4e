// The server's life cycle as the client drives it: decide whether the server
// that answers can be reused, kill it when it was started with other startup
// options or from another directory, start a new one and wait for it, and
// finally hand it the command and end with its exit code.
//
// A server is reused only when the argument vector it was started with
// (kept in server/cmdline) equals the one this invocation would start it
// with, except for a few "volatile" options whose difference is not worth a
// restart (idle time-out, connect time-out, debug switch, option sources).
// The connect time-out and the debug switch steer only this client. The
// server learns its startup options only when it starts, so a reused server
// keeps the idle time-out and option sources it was started with.
// Any other difference means the server would behave differently from what
// the user asked for, so it is replaced.
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_util.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

namespace {

constexpr char kServerDirName[] = "server";
constexpr char kCmdlineFile[] = "cmdline";
// What a server leaves for its clients to reach it.
const char* const kConnectionFiles[] = {"command_port", "request_cookie",
                                        "response_cookie"};
constexpr int kMaxPidFileSize = 32;
constexpr int kServerStartTimeoutSecs = 120;
constexpr std::chrono::milliseconds kConnectRetryInterval(100);
// Above this many cells (old arguments times new ones) the --client_debug
// report does not align the two argument lists element by element.
constexpr size_t kMaxAlignmentCells = 1 << 20;

// Startup options whose value may differ between the running server and this
// invocation without forcing a restart.
const char* const kVolatileStartupOptions[] = {
    "--option_sources=",
    "--max_idle_secs=",
    "--connect_timeout_secs=",
    "--client_debug=",
};

std::string ServerDir() {
  return strel_util::JoinPath(globals->options->output_base, kServerDirName);
}

bool IsVolatilePair(const std::string& a, const std::string& b) {
  for (const char* prefix : kVolatileStartupOptions) {
    if (strel_util::starts_with(a, prefix) &&
        strel_util::starts_with(b, prefix)) {
      return true;
    }
  }
  return false;
}

bool SameOrVolatile(const std::string& a, const std::string& b) {
  return a == b || IsVolatilePair(a, b);
}

void DebugLogDifference(const std::vector<std::string>& old_args,
                        size_t old_begin, size_t old_end,
                        const std::vector<std::string>& new_args,
                        size_t new_begin, size_t new_end) {
  while (old_begin < old_end || new_begin < new_end) {
    const char* old_value =
        old_begin < old_end ? old_args[old_begin++].c_str() : "(none)";
    const char* new_value =
        new_begin < new_end ? new_args[new_begin++].c_str() : "(none)";
    debug_log("Startup argument differs: old '%s', new '%s'", old_value,
              new_value);
  }
}

// With --client_debug, says which arguments made the running server
// unusable. The lists are aligned on their longest common subsequence, so
// one added option is reported once instead of shifting every later
// element; between two aligned elements, the removed and the added ones
// are reported pairwise, old against new.
void DebugLogArgumentDifferences(const std::vector<std::string>& old_args,
                                 const std::vector<std::string>& new_args) {
  const size_t n = old_args.size();
  const size_t m = new_args.size();
  // cmdline is a file; a huge one must not make the alignment table huge.
  if ((n + 1) * (m + 1) > kMaxAlignmentCells) {
    debug_log("Startup arguments differ: %zu arguments before, %zu now", n, m);
    return;
  }
  // common[i][j]: length of the longest common subsequence of the suffixes
  // old_args[i..] and new_args[j..].
  std::vector<std::vector<size_t>> common(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      common[i][j] = SameOrVolatile(old_args[i], new_args[j])
                         ? common[i + 1][j + 1] + 1
                         : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  size_t i = 0, j = 0, old_run = 0, new_run = 0;
  while (i < n || j < m) {
    if (i < n && j < m && SameOrVolatile(old_args[i], new_args[j]) &&
        common[i][j] == common[i + 1][j + 1] + 1) {
      DebugLogDifference(old_args, old_run, i, new_args, new_run, j);
      old_run = ++i;
      new_run = ++j;
    } else if (j == m || (i < n && common[i + 1][j] >= common[i][j + 1])) {
      ++i;
    } else {
      ++j;
    }
  }
  DebugLogDifference(old_args, old_run, n, new_args, new_run, m);
}

// Kills a server process that a previous client started here but that no
// longer answers, or notes that the pid file names no live server.
void HandleStaleServerProcess(const std::string& server_dir) {
  const int pid = GetServerPid(server_dir);
  if (pid <= 0) return;
  if (!VerifyServerProcess(pid, globals->options->output_base)) {
    SetRestartReasonIfNotSet(PID_FILE_BUT_NO_SERVER);
    return;
  }
  KillServerProcess(pid, globals->options->output_base);
  fprintf(stderr, "Killed non-responsive server process (pid=%d)\n", pid);
  SetRestartReasonIfNotSet(SERVER_UNRESPONSIVE);
}

// Whether the connected server runs in a directory other than the workspace
// (renamed, or deleted and recreated); such a server must not serve us.
// The directories are compared, not their names: the kernel reads a deleted
// directory as its last path plus " (deleted)", which is also a legal name
// of a live workspace. A server whose directory cannot be looked at is kept.
bool ServerCwdIsWrong() {
  if (!ProcessCwdIsOtherThan(globals->server_pid, globals->workspace)) {
    return false;
  }
  if (VerboseLogging()) {
    fprintf(stderr, "Server's cwd moved or deleted (%s).\n",
            GetProcessCWD(globals->server_pid).c_str());
  }
  return true;
}

// The address and cookies of the server this client is about to replace go
// first, so that Connect can only ever find the new server's own. Else a
// previous server that still runs (one that could not be identified, and so
// was neither reused nor killed) would take the command while server.pid.txt
// named the new one.
void RemoveConnectionFiles(const std::string& server_dir) {
  for (const char* name : kConnectionFiles) {
    const std::string path = strel_util::JoinPath(server_dir, name);
    if (!strel_util::UnlinkPath(path) && errno != ENOENT) {
      strel_util::pdie(36, "cannot remove '%s' of the previous server",
                       path.c_str());
    }
  }
}

}  // namespace

int GetServerPid(const std::string& server_dir) {
  const std::string pid_file = strel_util::JoinPath(server_dir, kServerPidFile);
  std::string content;
  int pid;
  if (!ReadServerFile(pid_file, &content, kMaxPidFileSize) ||
      !strel_util::safe_strto32(content, &pid)) {
    return -1;
  }
  return pid;
}

bool ServerNeedsToBeKilled(const std::vector<std::string>& args1,
                           const std::vector<std::string>& args2) {
  if (args1.size() != args2.size()) return true;
  for (size_t i = 0; i < args1.size(); ++i) {
    if (args1[i] != args2[i] && !IsVolatilePair(args1[i], args2[i])) {
      return true;
    }
  }
  return false;
}

void KillRunningServerIfDifferentStartupOptions(StrelServer* server) {
  if (!server->Connected()) return;

  const std::string cmdline_path =
      strel_util::JoinPath(ServerDir(), kCmdlineFile);
  std::string joined_arguments;
  if (!ReadServerFile(cmdline_path, &joined_arguments, 0)) {
    joined_arguments.clear();
  }
  const std::vector<std::string> old_args =
      strel_util::Split(joined_arguments, '\0');
  const std::vector<std::string> new_args = GetArgumentArray();

  if (ServerNeedsToBeKilled(old_args, new_args)) {
    globals->restart_reason = NEW_OPTIONS;
    strel_util::PrintWarning(
        "Running %s server needs to be killed, because the startup "
        "options are different.",
        globals->options->product_name.c_str());
    if (globals->options->client_debug) {
      DebugLogArgumentDifferences(old_args, new_args);
    }
    server->KillRunningServer();
  }
}

void StartServer(const WorkspaceLayout* workspace_layout,
                 StrelServerStartup** server_startup) {
  const std::vector<std::string> args = GetArgumentArray();
  const std::string server_dir = ServerDir();
  RemoveConnectionFiles(server_dir);

  // Kept only for comparison by the next client; a lost file merely causes
  // one unnecessary restart later, so a failure to write it is not fatal.
  strel_util::WriteFile(GetArgumentString(args),
                        strel_util::JoinPath(server_dir, kCmdlineFile), 0644);

  if (globals->restart_reason == NO_RESTART) {
    globals->restart_reason = NO_DAEMON;
  }
  const std::string exe =
      globals->options->GetExe(globals->jvm_path, globals->ServerJarPath());
  GoToWorkspace(workspace_layout);
  ExecuteDaemon(exe, args, globals->jvm_log_file, server_dir, server_startup);
}

void StartServerAndConnect(const WorkspaceLayout* workspace_layout,
                           StrelServer* server) {
  const std::string server_dir = ServerDir();
  if (!strel_util::MakeDirectories(server_dir, 0700)) {
    strel_util::pdie(36, "server directory '%s' could not be created",
                     server_dir.c_str());
  }

  HandleStaleServerProcess(server_dir);
  SetScheduling(globals->options->batch_cpu_scheduling,
                globals->options->io_nice_level);

  StrelServerStartup* raw_startup = nullptr;
  StartServer(workspace_layout, &raw_startup);
  std::unique_ptr<StrelServerStartup> server_startup(raw_startup);

  const bool show_progress = !globals->options->client_debug;
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::seconds(kServerStartTimeoutSecs);
  bool had_to_wait = false;
  while (std::chrono::system_clock::now() < deadline) {
    const auto next_attempt =
        std::chrono::steady_clock::now() + kConnectRetryInterval;
    if (server->Connect()) {
      if (had_to_wait && show_progress) {
        fputc('\n', stderr);
        fflush(stderr);
      }
      return;
    }
    had_to_wait = true;
    if (show_progress) {
      fputc('.', stderr);
      fflush(stderr);
    }
    std::this_thread::sleep_until(next_attempt);

    if (!server_startup->IsStillAlive()) {
      const std::string error = strel_util::GetLastErrorString();
      fprintf(stderr,
              "\nunexpected pipe read status: %s\n"
              "Server presumed dead. Now printing '%s':\n",
              error.c_str(), globals->jvm_log_file.c_str());
      WriteFileToStderrOrDie(globals->jvm_log_file.c_str());
      exit(37);
    }
  }
  strel_util::die(37, "\nError: couldn't connect to server after %d seconds.",
                  kServerStartTimeoutSecs);
}

void SendServerRequest(const WorkspaceLayout* workspace_layout,
                       StrelServer* server) {
  while (true) {
    if (!server->Connected()) StartServerAndConnect(workspace_layout, server);
    if (!ServerCwdIsWrong()) break;
    server->KillRunningServer();
  }

  if (VerboseLogging()) {
    fprintf(stderr, "Connected (server pid=%d).\n", globals->server_pid);
  }
  globals->startup_time = GetMillisecondsSinceProcessStart();
  SignalHandler::Get().Install(globals, CancelServer);
  SignalHandler::Get().PropagateSignalOrExit(server->Communicate());
}

void CancelServer() { strel_server->Cancel(); }

void WriteFileToStderrOrDie(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    strel_util::pdie(36, "opening %s failed", path);
  }
  char buffer[255];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (ferror(file)) {
      strel_util::pdie(36, "failed to read from '%s'", path);
    }
    fwrite(buffer, 1, count, stderr);
  }
  fclose(file);
}

}  // namespace strel
