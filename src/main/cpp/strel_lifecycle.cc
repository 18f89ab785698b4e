// The server's life cycle as the client drives it: decide whether the server
// that answers can be reused, kill it when it was started with other startup
// options or from another directory, start a new one and wait for it, and
// finally hand it the command and end with its exit code.
//
// A server is reused only when the argument vector it was started with
// (kept in server/cmdline) equals the one this invocation would start it
// with, except for a few "volatile" options whose difference is not worth a
// restart (idle time-out, connect time-out, debug switch, option sources),
// and the class-data sharing flags, which follow the state of the archive.
// The connect time-out and the debug switch steer only this client. The
// server learns its startup options only when it starts, so a reused server
// keeps the idle time-out and option sources it was started with.
// Any other difference means the server would behave differently from what
// the user asked for, so it is replaced.
//
// The decisions themselves (strel_lifecycle.h) see the host only through
// ServerHost; the entry points below bind them to the platform layer and to
// the process-wide state.
#include "src/main/cpp/strel_lifecycle.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/server_inventory.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_class_sharing.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_install.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/strel_loopback.h"
#include "src/main/cpp/strel_process.h"
#include "src/main/cpp/strel_resources.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_server_grpc.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/strel_startup_watch.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

namespace {

constexpr int kMaxPidFileSize = 32;
// More than the longest address a server may publish; a longer file is cut
// here and then fails to parse.
constexpr int kMaxAddressFileSize = 64;
// How long the probe of a stale server's port waits for the kernel's
// verdict. On loopback it comes at once; only a listener with a full
// backlog leaves it pending, and a listener is no server going away.
constexpr unsigned int kPortProbeMilliseconds = 1000;
constexpr int kServerStartTimeoutSecs = 120;
constexpr uint64_t kConnectRetryMillis = 100;
// How many times one command is sent again after servers that refused it
// while going away, before the client reports the refusal.
constexpr int kMaxRefusedCommands = 5;
// Above this many cells (old arguments times new ones) the --client_debug
// report does not align the two argument lists element by element.
constexpr size_t kMaxAlignmentCells = 1 << 20;
// How many changed startup options the restart warning lists.
constexpr size_t kMaxShownDifferences = 8;

// Startup options whose value may differ between the running server and this
// invocation without forcing a restart.
const char* const kVolatileStartupOptions[] = {
    "--option_sources=",
    "--max_idle_secs=",
    "--connect_timeout_secs=",
    "--client_debug=",
};

std::string ServerDirOf(const GlobalVariables& state) {
  return strel_util::JoinPath(state.options->output_base, kServerDirectory);
}

std::string ServerDir() { return ServerDirOf(*globals); }

// The pid a pid file holds: its content must be all number.
int PidFromFileContent(bool read, const std::string& content) {
  int pid;
  if (!read || !strel_util::safe_strto32(content, &pid)) {
    return -1;
  }
  return pid;
}

void NoteReasonUnlessNoted(RestartReason why, RestartReason* reason) {
  if (*reason == NO_RESTART) {
    *reason = why;
  }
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

// One element of the argument vector that differs: the old and the new
// value, "(none)" on the side that lacks it.
using ArgumentDifference = std::pair<std::string, std::string>;

void AddDifferences(const std::vector<std::string>& old_args, size_t old_begin,
                    size_t old_end, const std::vector<std::string>& new_args,
                    size_t new_begin, size_t new_end,
                    std::vector<ArgumentDifference>* differences) {
  while (old_begin < old_end || new_begin < new_end) {
    differences->emplace_back(
        old_begin < old_end ? old_args[old_begin++] : "(none)",
        new_begin < new_end ? new_args[new_begin++] : "(none)");
  }
}

// Which arguments made the running server unusable. The lists are aligned
// on their longest common subsequence, so one added option is reported
// once instead of shifting every later element; between two aligned
// elements, the removed and the added ones are paired, old against new.
// False when the lists are too long to align.
bool ArgumentDifferences(const std::vector<std::string>& old_args,
                         const std::vector<std::string>& new_args,
                         std::vector<ArgumentDifference>* differences) {
  const size_t n = old_args.size();
  const size_t m = new_args.size();
  // cmdline is a file; a huge one must not make the alignment table huge.
  if ((n + 1) * (m + 1) > kMaxAlignmentCells) {
    return false;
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
      AddDifferences(old_args, old_run, i, new_args, new_run, j, differences);
      old_run = ++i;
      new_run = ++j;
    } else if (j == m || (i < n && common[i + 1][j] >= common[i][j + 1])) {
      ++i;
    } else {
      ++j;
    }
  }
  AddDifferences(old_args, old_run, n, new_args, new_run, m, differences);
  return true;
}

// With --client_debug, says which arguments made the running server
// unusable, every one of them.
void DebugLogArgumentDifferences(
    const std::vector<std::string>& old_args,
    const std::vector<std::string>& new_args, bool aligned,
    const std::vector<ArgumentDifference>& differences) {
  if (!aligned) {
    debug_log("Startup arguments differ: %zu arguments before, %zu now",
              old_args.size(), new_args.size());
    return;
  }
  for (const ArgumentDifference& d : differences) {
    debug_log("Startup argument differs: old '%s', new '%s'", d.first.c_str(),
              d.second.c_str());
  }
}

// Whether an argument is a startup option as the user writes it; the JVM
// flags derived from one (--host_jvm_args=-Dx=1 gives -Dx=1 as well) and
// the program the server runs on are not.
bool IsStartupOptionArgument(const std::string& arg) {
  return strel_util::starts_with(arg, "--");
}

// The lines that follow the restart warning: each changed startup option,
// before and now. Where only other elements differ (the Java the server
// runs on, say), those are shown instead.
void PrintChangedStartupOptions(
    const std::vector<std::string>& old_args,
    const std::vector<ArgumentDifference>& differences) {
  if (old_args.empty()) {
    fprintf(stderr,
            "  (the running server's startup options are not on record)\n");
    return;
  }
  std::vector<const ArgumentDifference*> shown;
  for (const ArgumentDifference& d : differences) {
    if (IsStartupOptionArgument(d.first) || IsStartupOptionArgument(d.second)) {
      shown.push_back(&d);
    }
  }
  if (shown.empty()) {
    for (const ArgumentDifference& d : differences) shown.push_back(&d);
  }
  const size_t limit = std::min(shown.size(), kMaxShownDifferences);
  for (size_t k = 0; k < limit; ++k) {
    fprintf(stderr, "  was: %s\n  now: %s\n", shown[k]->first.c_str(),
            shown[k]->second.c_str());
  }
  if (shown.size() > limit) {
    fprintf(stderr, "  (and %zu more)\n", shown.size() - limit);
  }
}

// The volatile options that the server reads only when it starts: a new
// value given to a running server waits for the next start.
const char* const kStartOnlyVolatileOptions[] = {"--max_idle_secs="};

// Says, once per such option, that a new value of a volatile option that
// the running server read when it started takes effect only at the next
// start.
void NoteDeferredVolatileOptions(const std::vector<std::string>& old_args,
                                 const std::vector<std::string>& new_args) {
  for (size_t i = 0; i < old_args.size() && i < new_args.size(); ++i) {
    if (old_args[i] == new_args[i]) continue;
    for (const char* prefix : kStartOnlyVolatileOptions) {
      if (strel_util::starts_with(old_args[i], prefix) &&
          strel_util::starts_with(new_args[i], prefix)) {
        fprintf(stderr,
                "INFO: %s takes effect when the server next starts; the "
                "running server keeps %s.\n",
                new_args[i].c_str(), old_args[i].c_str());
      }
    }
  }
}

}  // namespace

PlatformServerHost::PlatformServerHost(const std::string& output_base)
    : output_base_(output_base),
      server_dir_(strel_util::JoinPath(output_base, kServerDirectory)) {}

std::string PlatformServerHost::PathOf(const char* name) const {
  return strel_util::JoinPath(server_dir_, name);
}

bool PlatformServerHost::ReadFile(const char* name, std::string* content,
                                  int max_size) {
  return ReadServerFile(PathOf(name), content, max_size);
}

bool PlatformServerHost::WriteFile(const char* name, const std::string& content,
                                   unsigned int mode) {
  return strel_util::WriteFile(content, PathOf(name), mode);
}

bool PlatformServerHost::RemoveFile(const char* name) {
  return strel_util::UnlinkPath(PathOf(name)) || errno == ENOENT;
}

bool PlatformServerHost::IsServerProcess(int pid) {
  return VerifyServerProcess(pid, output_base_);
}

bool PlatformServerHost::CwdIsOtherThan(int pid, const std::string& dir) {
  return ProcessCwdIsOtherThan(pid, dir);
}

std::string PlatformServerHost::CwdOf(int pid) { return GetProcessCWD(pid); }

void PlatformServerHost::Kill(int pid) { KillServerProcess(pid, output_base_); }

bool PlatformServerHost::PortRefuses(const LoopbackAddress& address) {
  return ProbeLoopbackPort(address, kPortProbeMilliseconds) ==
         PortProbe::kRefused;
}

bool PlatformServerHost::AwaitExit(int pid, unsigned int wait_seconds) {
  return AwaitServerProcessTermination(pid, output_base_, wait_seconds);
}

bool PlatformServerHost::ProcessAgeSeconds(int pid, uint64_t* seconds) {
  return ReadProcessAgeSeconds(pid, seconds);
}

bool PlatformServerHost::RecordUnrecordedServer(int pid) {
  std::string recorded;
  if (pid <= 0 || ReadFile(kServerStartTimeFile, &recorded, 0) ||
      !ProcessBelongsToUser(pid)) {
    return false;
  }
  std::string command;
  if (!ReadFile(kCmdlineFile, &command, 0)) return false;
  // cmdline holds the program, then the argument vector the daemon was
  // given; the process shows that vector, each element NUL-terminated.
  const size_t program_end = command.find('\0');
  if (program_end == std::string::npos) return false;
  const std::string expected = command.substr(program_end + 1) + '\0';
  // The start time is read before and after the arguments, so that both
  // belong to one process even if the pid was reused in between.
  const std::string pid_text = std::to_string(pid);
  std::string before, after, arguments;
  if (!GetStartTime(pid_text, &before) ||
      !strel_util::ReadFile("/proc/" + pid_text + "/cmdline", &arguments, 0) ||
      !GetStartTime(pid_text, &after) || before != after ||
      arguments != expected) {
    return false;
  }
  return WriteFile(kServerStartTimeFile, before, 0644) &&
         VerifyServerProcess(pid, output_base_);
}

uint64_t PlatformServerHost::NowMillis() { return GetMillisecondsMonotonic(); }

void PlatformServerHost::WatchServerFiles() {
  watch_ = std::make_unique<DirectoryWatch>(server_dir_);
}

void PlatformServerHost::AwaitServerFiles(uint64_t deadline_millis) {
  const uint64_t now = NowMillis();
  if (deadline_millis <= now) return;
  if (watch_ == nullptr) WatchServerFiles();
  watch_->AwaitChange(static_cast<int>(deadline_millis - now));
}

int GetServerPid(const std::string& server_dir) {
  std::string content;
  const bool read =
      ReadServerFile(strel_util::JoinPath(server_dir, kServerPidFile), &content,
                     kMaxPidFileSize);
  return PidFromFileContent(read, content);
}

int ReadServerPid(ServerHost* host) {
  std::string content;
  const bool read = host->ReadFile(kServerPidFile, &content, kMaxPidFileSize);
  return PidFromFileContent(read, content);
}

namespace {

bool HasPublishedCookies(ServerHost* host) {
  std::string ignored;
  return host->ReadFile(kRequestCookieFile, &ignored, 1) ||
         host->ReadFile(kResponseCookieFile, &ignored, 1);
}

}  // namespace

StaleServer JudgeStaleServer(ServerHost* host, int pid,
                             int start_timeout_secs) {
  if (pid <= 0) return StaleServer::kNone;
  if (!host->IsServerProcess(pid)) return StaleServer::kGone;
  // The address is the one this very server published: the files of any
  // earlier server are removed before a server is started. Refused there
  // means its listener is closed, which a server does only when it stops;
  // a hung one keeps listening and the kernel still accepts for it.
  std::string published;
  if (!host->ReadFile(kCommandPortFile, &published, kMaxAddressFileSize)) {
    // Not published yet (the files of an earlier server are removed before
    // a start, and a server publishes all of them at once): a server whose
    // client died while it started is given the time its own client would
    // have given it. One that lost only its port file has published.
    uint64_t age = 0;
    if (!HasPublishedCookies(host) && host->ProcessAgeSeconds(pid, &age) &&
        start_timeout_secs > 0 &&
        age < static_cast<uint64_t>(start_timeout_secs)) {
      return StaleServer::kStarting;
    }
    return StaleServer::kHung;
  }
  LoopbackAddress address;
  if (ParseLoopbackAddress(published, &address) && host->PortRefuses(address)) {
    return StaleServer::kGoingAway;
  }
  return StaleServer::kHung;
}

namespace {

void DisposeOf(ServerHost* host, int pid, StaleServer judged,
               RestartReason* reason) {
  switch (judged) {
    case StaleServer::kNone:
      return;
    case StaleServer::kGone:
      NoteReasonUnlessNoted(PID_FILE_BUT_NO_SERVER, reason);
      return;
    case StaleServer::kGoingAway:
      // Killing it would cut its last writes; it leaves by itself.
      debug_log("The server (pid=%d) is going away; waiting for it to exit",
                pid);
      if (host->AwaitExit(pid, kPostShutdownGracePeriodSeconds)) {
        NoteReasonUnlessNoted(PID_FILE_BUT_NO_SERVER, reason);
        return;
      }
      host->Kill(pid);
      fprintf(stderr,
              "Killed server process (pid=%d) that was going away but had "
              "not exited after %u seconds\n",
              pid, kPostShutdownGracePeriodSeconds);
      NoteReasonUnlessNoted(SERVER_UNRESPONSIVE, reason);
      return;
    case StaleServer::kStarting:
    case StaleServer::kHung:
      host->Kill(pid);
      fprintf(stderr, "Killed non-responsive server process (pid=%d)\n", pid);
      NoteReasonUnlessNoted(SERVER_UNRESPONSIVE, reason);
      return;
  }
}

}  // namespace

void DisposeOfStaleServer(ServerHost* host, RestartReason* reason) {
  const int pid = ReadServerPid(host);
  DisposeOf(host, pid, JudgeStaleServer(host, pid, 0), reason);
}

StopChoice ChooseStop(bool trusted, bool running, int commands_running,
                      bool idle_only) {
  if (!trusted) return StopChoice::kSkipUntrusted;
  if (!running) return StopChoice::kRemoveFiles;
  if (idle_only && commands_running < 0) return StopChoice::kLeaveUnknown;
  if (idle_only && commands_running > 0) return StopChoice::kLeaveBusy;
  return StopChoice::kShutDown;
}

ServerWait AwaitServer(ServerHost* host, StrelServer* server,
                       uint64_t deadline_millis,
                       const std::function<bool()>& still_alive,
                       bool show_progress) {
  host->WatchServerFiles();
  bool dotted = false;
  uint64_t next_dot = host->NowMillis() + kConnectRetryMillis;
  while (true) {
    // Each attempt is made at once after the last when that one took longer
    // than the interval, so a wait never adds to a slow attempt.
    const uint64_t attempt_started = host->NowMillis();
    if (server->Connect()) {
      if (dotted && show_progress) {
        fputc('\n', stderr);
        fflush(stderr);
      }
      return ServerWait::kConnected;
    }
    if (!still_alive()) return ServerWait::kEnded;
    if (host->NowMillis() >= deadline_millis) return ServerWait::kTimedOut;
    const uint64_t latest =
        std::min(deadline_millis,
                 std::max(next_dot, attempt_started + kConnectRetryMillis));
    host->AwaitServerFiles(latest);
    const uint64_t now = host->NowMillis();
    if (now >= next_dot) {
      dotted = true;
      if (show_progress) {
        fputc('.', stderr);
        fflush(stderr);
      }
      next_dot = std::max(next_dot + kConnectRetryMillis, now);
    }
  }
}

namespace {

// A server of this output base that started less than timeout_secs ago and
// has not published its port: waited for until timeout_secs after its
// start. Leaves server connected, or disposes of it as gone or hung.
bool AwaitStartingServer(ServerHost* host, StrelServer* server, int pid,
                         const ServerStartPlan& plan, RestartReason* reason) {
  uint64_t age = 0;
  if (!host->ProcessAgeSeconds(pid, &age)) age = plan.timeout_secs;
  const uint64_t left_secs = age < static_cast<uint64_t>(plan.timeout_secs)
                                 ? plan.timeout_secs - age
                                 : 0;
  debug_log("The server (pid=%d) is still starting; waiting for it", pid);
  const ServerWait wait = AwaitServer(
      host, server, host->NowMillis() + left_secs * 1000,
      [host, pid] { return host->IsServerProcess(pid); }, plan.show_progress);
  switch (wait) {
    case ServerWait::kConnected:
      return true;
    case ServerWait::kEnded:
      NoteReasonUnlessNoted(PID_FILE_BUT_NO_SERVER, reason);
      return false;
    case ServerWait::kTimedOut:
      DisposeOf(host, pid, StaleServer::kHung, reason);
      return false;
  }
  return false;
}

}  // namespace

namespace {

// The command line without the class-data sharing flags, which change when
// an archive is made or goes stale, and which a server never has to be
// replaced for: it runs the same either way.
std::vector<std::string> WithoutClassSharingFlags(
    std::vector<std::string> args) {
  args.erase(std::remove_if(args.begin(), args.end(), IsClassSharingJvmFlag),
             args.end());
  return args;
}

}  // namespace

StartResult StartOrAwaitServer(ServerHost* host, ClientSteps* steps,
                               StrelServer* server, const ServerStartPlan& plan,
                               RestartReason* reason) {
  const int recorded_pid = ReadServerPid(host);
  // A live server whose start time record was removed would otherwise be
  // taken for a stranger, and a second server would start beside it.
  if (recorded_pid > 0 && !host->IsServerProcess(recorded_pid) &&
      host->RecordUnrecordedServer(recorded_pid) && server->Connect()) {
    return {ServerWait::kConnected, recorded_pid};
  }
  const StaleServer judged =
      JudgeStaleServer(host, recorded_pid, plan.timeout_secs);
  if (judged == StaleServer::kStarting) {
    if (AwaitStartingServer(host, server, recorded_pid, plan, reason)) {
      return {ServerWait::kConnected, recorded_pid};
    }
  } else {
    DisposeOf(host, recorded_pid, judged, reason);
  }

  steps->PrepareToStart();
  PrepareServerDirectory(host, plan.command, reason);
  std::unique_ptr<StrelServerStartup> startup = steps->Launch();
  const int started_pid = ReadServerPid(host);
  const ServerWait wait = AwaitServer(
      host, server,
      host->NowMillis() + static_cast<uint64_t>(plan.timeout_secs) * 1000,
      [&startup] { return startup->IsStillAlive(); }, plan.show_progress);
  return {wait, started_pid};
}

CommandResult HandCommandToServer(StrelServer* server, ServerHost* host,
                                  ClientSteps* steps, int max_sends,
                                  const std::string& log_file) {
  for (int sends = 1;; ++sends) {
    steps->ConnectToUsableServer(server);
    const int pid = steps->ServerPid();
    steps->BeforeCommand(pid);
    const unsigned int exit_code = server->Communicate();
    if (!server->CommandRefused()) return {exit_code, sends};
    if (sends >= max_sends) {
      fprintf(stderr,
              "\nServer terminated abruptly (error code: %d, error message: "
              "'%s', log file: '%s')\n\n",
              static_cast<int>(grpc::StatusCode::UNAVAILABLE),
              server->Refusal().c_str(), log_file.c_str());
      return {strel_util::kInternalError, sends};
    }
    // The server refused the command because it is going away: wait for it
    // to end, then look for a server another client may have started
    // meanwhile, judging it as the first one was judged.
    debug_log(
        "The server (pid=%d) refused the command while going away (%s); "
        "waiting for it to exit",
        pid, server->Refusal().c_str());
    if (!host->AwaitExit(pid, kPostShutdownGracePeriodSeconds)) {
      host->Kill(pid);
    }
    steps->RetakeLockAndRecheck(server);
  }
}

namespace {

// ServerNeedsToBeKilled for vectors already without class-data flags.
bool StrippedArgumentsDiffer(const std::vector<std::string>& args1,
                             const std::vector<std::string>& args2) {
  if (args1.size() != args2.size()) return true;
  for (size_t i = 0; i < args1.size(); ++i) {
    if (args1[i] != args2[i] && !IsVolatilePair(args1[i], args2[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ServerNeedsToBeKilled(const std::vector<std::string>& all_args1,
                           const std::vector<std::string>& all_args2) {
  return StrippedArgumentsDiffer(WithoutClassSharingFlags(all_args1),
                                 WithoutClassSharingFlags(all_args2));
}

namespace {

// The argument vector cmdline holds; an unreadable cmdline reads as an
// empty one.
std::vector<std::string> StoredServerArguments(ServerHost* host) {
  std::string joined_arguments;
  if (!host->ReadFile(kCmdlineFile, &joined_arguments, 0)) {
    joined_arguments.clear();
  }
  return strel_util::Split(joined_arguments, '\0');
}

}  // namespace

void ReplaceServerIfOtherOptions(StrelServer* server, ServerHost* host,
                                 const std::vector<std::string>& current_args,
                                 const StartupOptions& options,
                                 RestartReason* reason) {
  if (!server->Connected()) return;
  // Both sides without the class-data flags before anything is compared:
  // the restart message and the INFO line pair the two vectors element by
  // element, and a flag on one side only would shift every later pair.
  const std::vector<std::string> old_args =
      WithoutClassSharingFlags(StoredServerArguments(host));
  const std::vector<std::string> new_args =
      WithoutClassSharingFlags(current_args);
  if (!StrippedArgumentsDiffer(old_args, new_args)) {
    NoteDeferredVolatileOptions(old_args, new_args);
    return;
  }

  *reason = NEW_OPTIONS;
  strel_util::PrintWarning(
      "Running %s server needs to be killed, because the startup "
      "options are different.",
      options.product_name.c_str());
  std::vector<ArgumentDifference> differences;
  const bool aligned = ArgumentDifferences(old_args, new_args, &differences);
  PrintChangedStartupOptions(old_args, differences);
  if (options.client_debug) {
    DebugLogArgumentDifferences(old_args, new_args, aligned, differences);
  }
  server->KillRunningServer();
}

namespace {

// What cmdline records and what is compared with it: the program the server
// runs on, then its argument vector. The program is the resolved Java, so a
// JAVA_HOME that now names another JDK replaces the server like any other
// changed startup option; the argument vector alone names the Java home
// only when --host_javabase gave it.
std::vector<std::string> ServerCommand(const std::string& exe,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> command = {exe};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string ExeOfServer(const GlobalVariables& state) {
  return state.options->GetExe(state.jvm_path, state.ServerJarPath());
}

}  // namespace

void KillRunningServerIfDifferentStartupOptions(StrelServer* server) {
  PlatformServerHost host(globals->options->output_base);
  ReplaceServerIfOtherOptions(
      server, &host,
      ServerCommand(ExeOfServer(*globals),
                    GetArgumentArrayWithoutClassSharing()),
      *globals->options, &globals->restart_reason);
}

void PrepareServerDirectory(ServerHost* host,
                            const std::vector<std::string>& args,
                            RestartReason* reason) {
  // The address and cookies of the server this client is about to replace
  // go first, so that Connect can only ever find the new server's own. Else
  // a previous server that still runs (one that could not be identified, and
  // so was neither reused nor killed) would take the command while
  // server.pid.txt named the new one.
  for (const char* name : kServerConnectionFiles) {
    if (!host->RemoveFile(name)) {
      strel_util::pdie(strel_util::kLocalEnvironmentalError,
                       "cannot remove '%s' of the previous server",
                       host->PathOf(name).c_str());
    }
  }
  // Kept only for comparison by the next client; a lost file merely causes
  // one unnecessary restart later, so a failure to write it is not fatal.
  host->WriteFile(kCmdlineFile, GetArgumentString(args), 0644);
  NoteReasonUnlessNoted(NO_DAEMON, reason);
}

bool ServerCwdIsWrong(ServerHost* host, int pid, const std::string& workspace,
                      bool verbose) {
  // The directories are compared, not their names: the kernel reads a
  // deleted directory as its last path plus " (deleted)", which is also a
  // legal name of a live workspace. A server whose directory cannot be
  // looked at is kept.
  if (!host->CwdIsOtherThan(pid, workspace)) {
    return false;
  }
  if (verbose) {
    fprintf(stderr, "Server's cwd moved or deleted (%s).\n",
            host->CwdOf(pid).c_str());
  }
  return true;
}

void StartServer(const WorkspaceLayout* workspace_layout,
                 StrelServerStartup** server_startup) {
  const std::vector<std::string> args = GetArgumentArray();
  PlatformServerHost host(globals->options->output_base);
  const std::string exe = ExeOfServer(*globals);
  PrepareServerDirectory(&host, ServerCommand(exe, args),
                         &globals->restart_reason);
  GoToWorkspace(workspace_layout);
  ExecuteDaemon(exe, args, globals->jvm_log_file, ServerDir(), server_startup);
}

namespace {

// Below this much free space in the output base, a server that wrote
// nothing before it ended most likely found no room for its files.
constexpr uint64_t kLowFreeSpaceBytes = 16 << 20;
// How long the client waits to reap a server whose start-up socket said it
// is gone: the exit and the socket's end are not one event.
constexpr int kReapWaitMilliseconds = 2000;
// How long the client waits for a server it killed because it never became
// ready to end.
constexpr int kKilledServerReapMilliseconds = 10000;
// Shortens the wait for a server that never becomes ready, so that a test
// can see the client give up without waiting the full time; only a number
// of seconds from 1 to the full time counts.
constexpr char kStartTimeoutTestVariable[] =
    "QUARN_TEST_SERVER_START_TIMEOUT_SECS";

int ServerStartTimeoutSecs() {
  int seconds;
  if (strel_util::safe_strto32(GetEnv(kStartTimeoutTestVariable), &seconds) &&
      seconds >= 1 && seconds <= kServerStartTimeoutSecs) {
    return seconds;
  }
  return kServerStartTimeoutSecs;
}

// Says that a log the server left empty is empty, and what the client can
// see of the likely cause: for a server a signal ended, that signal (sent
// by another process, or by the kernel short of memory), since the disk has
// nothing to do with it; otherwise no room in the output base for the log or
// any other file.
void ExplainEmptyLog(const std::string& log_file,
                     const std::string& output_base, bool killed) {
  if (killed) {
    fprintf(stderr,
            "'%s' is empty: a signal ended the server before it wrote "
            "anything (sent by another process, or by the kernel when memory "
            "runs short).\n",
            log_file.c_str());
    return;
  }
  fprintf(stderr, "'%s' is empty: the server wrote nothing before it ended.\n",
          log_file.c_str());
  uint64_t free_bytes = 0;
  if (!FreeBytesOnFileSystemOf(output_base, &free_bytes)) {
    fprintf(stderr,
            "The free space in the output base '%s' could not be read: %s\n",
            output_base.c_str(), strel_util::GetLastErrorString().c_str());
    return;
  }
  fprintf(stderr,
          "The file system of the output base '%s' has %llu bytes free%s.\n"
          "Check its free space, the Java runtime the server runs with, and "
          "the memory available to it.\n",
          output_base.c_str(), static_cast<unsigned long long>(free_bytes),
          free_bytes < kLowFreeSpaceBytes ? ", which is too little" : "");
}

// When the server directory the server pid was started in is gone or
// replaced (its server.pid.txt no longer names pid: the output base was
// removed while the server started), says so and ends the process with
// kLocalEnvironmentalError: the server's log went with the directory, and
// neither the log nor the free space explains anything then.
void ReportLostServerDirectory(int pid, const std::string& how) {
  PlatformServerHost host(globals->options->output_base);
  if (pid <= 0 || ReadServerPid(&host) == pid) return;
  strel_util::die(strel_util::kLocalEnvironmentalError,
                  "\nServer (pid=%d) %s before it was ready: its server "
                  "directory '%s' was removed or replaced while it started (%s "
                  "no longer names it), and the server's log with it. Was the "
                  "output base '%s' removed meanwhile?",
                  pid, how.c_str(), ServerDir().c_str(), kServerPidFile,
                  globals->options->output_base.c_str());
}

// Reports a server that ended before it was ready: how it ended (when the
// client could reap it), then its log, or why that is empty. Ends the
// process with kInternalError (kLocalEnvironmentalError when the log cannot
// be read or went with a removed output base).
[[noreturn]] void ReportServerDeadBeforeReady(int pid,
                                              const std::string& log_file,
                                              const std::string& output_base) {
  std::string how = "exited";
  if (pid > 0 && !ReapEndedChild(pid, kReapWaitMilliseconds, &how)) {
    how = "exited";
  }
  ReportLostServerDirectory(pid, how);
  fprintf(stderr,
          "\nServer (pid=%d) %s before it was ready.\n"
          "Server presumed dead. Now printing '%s':\n",
          pid, how.c_str(), log_file.c_str());
  std::string first_byte;
  if (strel_util::ReadFile(log_file, &first_byte, 1) && first_byte.empty()) {
    ExplainEmptyLog(log_file, output_base,
                    how.find("killed by signal") != std::string::npos);
    strel_util::die(strel_util::kInternalError,
                    "The server could not be started.");
  }
  WriteFileToStderrOrDie(log_file.c_str());
  strel_util::die(strel_util::kInternalError,
                  "\nThe server could not be started; its log is above.");
}

// Ends the server this client started and gave up on, with its process
// group (what it started), and says truly whether it is gone. The process
// is known by the start time read when it was launched, whatever the
// server directory holds by now. Ends the client with kInternalError.
[[noreturn]] void EndServerNeverReady(int pid, const std::string& start_time,
                                      int timeout_secs) {
  std::string now;
  bool ended = true;
  if (pid > 0 && !start_time.empty() &&
      GetStartTime(std::to_string(pid), &now) && now == start_time) {
    killpg(pid, SIGKILL);
    std::string how;
    ended = ReapEndedChild(pid, kKilledServerReapMilliseconds, &how) ||
            !GetStartTime(std::to_string(pid), &now) || now != start_time;
  }
  strel_util::die(strel_util::kInternalError,
                  ended ? "\nError: couldn't connect to server after %d "
                          "seconds; the server process (pid=%d) that never "
                          "became ready was ended."
                        : "\nError: couldn't connect to server after %d "
                          "seconds; the server process (pid=%d) that never "
                          "became ready could not be ended.",
                  timeout_secs, pid);
}

void ConnectToServerInWorkspace(const WorkspaceLayout* workspace_layout,
                                StrelServer* server);

// The driver's side of the life cycle's decisions: the process-wide state
// it is given, the workspace, the signal handler.
class DriverSteps : public ClientSteps {
 public:
  DriverSteps(GlobalVariables* state, const WorkspaceLayout* workspace_layout)
      : state_(state), workspace_layout_(workspace_layout) {}
  DriverSteps(GlobalVariables* state, const WorkspaceLayout* workspace_layout,
              std::string exe, std::vector<std::string> args)
      : state_(state),
        workspace_layout_(workspace_layout),
        exe_(std::move(exe)),
        args_(std::move(args)) {}

  void ConnectToUsableServer(StrelServer* server) override {
    ConnectToServerInWorkspace(workspace_layout_, server);
  }
  int ServerPid() override { return state_->server_pid; }
  void BeforeCommand(int pid) override {
    if (VerboseLogging()) {
      fprintf(stderr, "Connected (server pid=%d).\n", pid);
    }
    state_->startup_time = GetMillisecondsSinceProcessStart();
    SignalHandler::Get().Install(state_, CancelServer);
  }
  void RetakeLockAndRecheck(StrelServer* server) override {
    server->AcquireLock();
    if (server->Connect()) {
      EnsureCorrectRunningVersion(server);
      KillRunningServerIfDifferentStartupOptions(server);
    }
  }
  void PrepareToStart() override {
    // Extraction directories of clients that died before they could rename
    // them into place are swept here, where a server start costs seconds
    // anyway, and not on every command.
    RemoveStaleTemporaryDirs(state_->options->install_base);
    RemoveUnusedInstallBases(state_->options->output_user_root,
                             state_->options->install_base);
    SetScheduling(state_->options->batch_cpu_scheduling,
                  state_->options->io_nice_level);
    // As the reaper of its orphans the client can learn how a server that
    // never became ready ended; the daemon stays its child until it exits.
    adopting_ = AdoptOrphanedDescendants(true);
  }
  std::unique_ptr<StrelServerStartup> Launch() override {
    GoToWorkspace(workspace_layout_);
    StrelServerStartup* startup = nullptr;
    ExecuteDaemon(exe_, args_, state_->jvm_log_file, ServerDirOf(*state_),
                  &startup);
    const int pid = GetServerPid(ServerDirOf(*state_));
    if (pid > 0 && !GetStartTime(std::to_string(pid), &started_time_)) {
      started_time_.clear();
    }
    return std::unique_ptr<StrelServerStartup>(startup);
  }

  bool adopting() const { return adopting_; }
  const std::string& started_time() const { return started_time_; }

 private:
  GlobalVariables* const state_;
  const WorkspaceLayout* workspace_layout_;
  const std::string exe_;
  const std::vector<std::string> args_;
  bool adopting_ = false;
  std::string started_time_;
};

}  // namespace

void StartServerAndConnect(const WorkspaceLayout* workspace_layout,
                           StrelServer* server) {
  GlobalVariables* const state = globals;
  const std::string server_dir = ServerDirOf(*state);
  if (!strel_util::MakeDirectories(server_dir, 0700)) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "server directory '%s' could not be created",
                     server_dir.c_str());
  }
  const std::vector<std::string> args = GetArgumentArray();
  const std::string exe = ExeOfServer(*state);
  const ServerStartPlan plan = {ServerCommand(exe, args),
                                ServerStartTimeoutSecs(),
                                !state->options->client_debug};
  PlatformServerHost host(state->options->output_base);
  DriverSteps steps(state, workspace_layout, exe, args);
  const StartResult result =
      StartOrAwaitServer(&host, &steps, server, plan, &state->restart_reason);
  switch (result.wait) {
    case ServerWait::kConnected:
      if (steps.adopting()) AdoptOrphanedDescendants(false);
      return;
    case ServerWait::kEnded:
      ReportServerDeadBeforeReady(result.pid, state->jvm_log_file,
                                  state->options->output_base);
    case ServerWait::kTimedOut:
      EndServerNeverReady(result.pid, steps.started_time(), plan.timeout_secs);
  }
}

namespace {

// Connects to a server this client may use, starting one when none answers
// and replacing one that runs in another directory.
void ConnectToServerInWorkspace(const WorkspaceLayout* workspace_layout,
                                StrelServer* server) {
  const GlobalVariables& state = *globals;
  while (true) {
    if (!server->Connected()) StartServerAndConnect(workspace_layout, server);
    PlatformServerHost host(state.options->output_base);
    if (!ServerCwdIsWrong(&host, state.server_pid, state.workspace,
                          VerboseLogging())) {
      return;
    }
    server->KillRunningServer();
  }
}

}  // namespace

void SendServerRequest(const WorkspaceLayout* workspace_layout,
                       StrelServer* server) {
  GlobalVariables* const state = globals;
  PlatformServerHost host(state->options->output_base);
  DriverSteps steps(state, workspace_layout);
  const CommandResult result = HandCommandToServer(
      server, &host, &steps, kMaxRefusedCommands, state->jvm_log_file);
  SignalHandler::Get().PropagateSignalOrExit(result.exit_code);
}

// The signal handler may fire while no server is connected, between a
// refused command and the next server; there is nothing to cancel then.
void CancelServer() {
  if (strel_server->Connected()) strel_server->Cancel();
}

void WriteFileToStderrOrDie(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError, "opening %s failed",
                     path);
  }
  char buffer[255];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (ferror(file)) {
      strel_util::pdie(strel_util::kLocalEnvironmentalError,
                       "failed to read from '%s'", path);
    }
    fwrite(buffer, 1, count, stderr);
  }
  fclose(file);
}

}  // namespace strel
