// The decisions of the server's life cycle, apart from the host they act on.
// Whether a running server is reused or replaced, whether a stale pid file
// names a process to kill, and what the server directory must hold before a
// start are each a function of the files in the server directory and of a
// few questions about processes. Those reach the host through ServerHost, so
// the decisions run against a fake in unit tests and against the platform
// layer (PlatformServerHost) in the client.
//
// The driver's entry points into the life cycle (StartServerAndConnect,
// KillRunningServerIfDifferentStartupOptions, SendServerRequest, ...) are
// declared in strel.h; they build a PlatformServerHost and the driver's
// ClientSteps and call these. None of these reads the process-wide state.
#ifndef QUARN_SRC_MAIN_CPP_STREL_LIFECYCLE_H_
#define QUARN_SRC_MAIN_CPP_STREL_LIFECYCLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/strel_directory_watch.h"
#include "src/main/cpp/strel_loopback.h"
#include "src/main/cpp/strel_process.h"

namespace strel {

class StartupOptions;
class StrelServer;

// What the life cycle needs from the host: the server directory's files,
// questions about the server process, and killing it.
class ServerHost {
 public:
  virtual ~ServerHost() = default;

  // The path of the server directory's file `name`, for messages.
  virtual std::string PathOf(const char* name) const = 0;

  // Reads the server directory's file `name` (at most max_size bytes when
  // max_size > 0). False when it cannot be read, in particular when it does
  // not exist. May end the process with kLocalEnvironmentalError when the
  // file is there but not to be trusted.
  virtual bool ReadFile(const char* name, std::string* content,
                        int max_size) = 0;

  // Replaces the server directory's file `name` by content with this mode;
  // false when that failed.
  virtual bool WriteFile(const char* name, const std::string& content,
                         unsigned int mode) = 0;

  // Removes the server directory's file `name`; true when it is gone
  // afterwards, also when it was not there to begin with.
  virtual bool RemoveFile(const char* name) = 0;

  // Whether pid names the live server process started for this output base
  // (not an unrelated process that reuses the pid).
  virtual bool IsServerProcess(int pid) = 0;

  // Whether the working directory of process pid is known and is another
  // directory than dir.
  virtual bool CwdIsOtherThan(int pid, const std::string& dir) = 0;

  // The working directory of process pid as the host reports it, or ""
  // when unknown.
  virtual std::string CwdOf(int pid) = 0;

  // Kills the server process pid and returns once it is gone; ends the
  // process with kLocalEnvironmentalError when it does not end.
  virtual void Kill(int pid) = 0;

  // Whether nothing listens any more on the loopback address: a connection
  // to it is refused.
  virtual bool PortRefuses(const LoopbackAddress& address) = 0;

  // Waits up to wait_seconds, with the usual progress warnings, for the
  // server process pid to end; true once it has.
  virtual bool AwaitExit(int pid, unsigned int wait_seconds) = 0;

  // Seconds since process pid started; false when unknown.
  virtual bool ProcessAgeSeconds(int pid, uint64_t* seconds) = 0;

  // When server.starttime is missing: whether process pid is nevertheless
  // the server cmdline describes (the user's own process running exactly
  // the argument vector stored there). If so, records its start time anew,
  // so that it is identified as the server again, and returns true.
  virtual bool RecordUnrecordedServer(int pid) = 0;

  // A steady clock, in milliseconds.
  virtual uint64_t NowMillis() = 0;

  // Begins to watch the server directory, so that AwaitServerFiles sees
  // what changes from now on.
  virtual void WatchServerFiles() = 0;

  // Returns once a file appeared in the server directory (created, or
  // renamed into place) since the last call, or at deadline_millis
  // (NowMillis) at the latest.
  virtual void AwaitServerFiles(uint64_t deadline_millis) = 0;
};

// The host as the platform layer sees it, for the output base given.
class PlatformServerHost : public ServerHost {
 public:
  explicit PlatformServerHost(const std::string& output_base);

  std::string PathOf(const char* name) const override;
  bool ReadFile(const char* name, std::string* content, int max_size) override;
  bool WriteFile(const char* name, const std::string& content,
                 unsigned int mode) override;
  bool RemoveFile(const char* name) override;
  bool IsServerProcess(int pid) override;
  bool CwdIsOtherThan(int pid, const std::string& dir) override;
  std::string CwdOf(int pid) override;
  void Kill(int pid) override;
  bool PortRefuses(const LoopbackAddress& address) override;
  bool AwaitExit(int pid, unsigned int wait_seconds) override;
  bool ProcessAgeSeconds(int pid, uint64_t* seconds) override;
  bool RecordUnrecordedServer(int pid) override;
  uint64_t NowMillis() override;
  void WatchServerFiles() override;
  void AwaitServerFiles(uint64_t deadline_millis) override;

 private:
  const std::string output_base_;
  const std::string server_dir_;
  std::unique_ptr<DirectoryWatch> watch_;
};

// The steps of the driver that the hand-over of a command and the start of
// a server call back into: what needs the workspace, the signal handler or
// the whole process-wide state.
class ClientSteps {
 public:
  virtual ~ClientSteps() = default;

  // Leaves server connected to a server this client may use (one running
  // in the workspace), starting one if need be.
  virtual void ConnectToUsableServer(StrelServer* server) = 0;

  // The process id of the connected server.
  virtual int ServerPid() = 0;

  // Just before the command is sent to server pid: notes the time and
  // installs the signal handler.
  virtual void BeforeCommand(int pid) = 0;

  // Takes the output-base lock again and, when a server answers, makes the
  // version and startup-option checks of a first connection.
  virtual void RetakeLockAndRecheck(StrelServer* server) = 0;

  // What costs time only before a start: sweeping abandoned extractions,
  // the scheduling the server inherits, reaping what it leaves behind.
  virtual void PrepareToStart() = 0;

  // Launches the daemon with the argument vector of the server to start,
  // from the workspace.
  virtual std::unique_ptr<StrelServerStartup> Launch() = 0;
};

// What the hand-over of commands leaves: the exit code the client ends
// with, and how many times the command was sent.
struct CommandResult {
  unsigned int exit_code;
  int sends;
};

// Hands the command to a server and returns what it ended with. A command
// is sent again only when the server refused it before starting it
// (StrelServer::CommandRefused): then this client waits for that server to
// exit (killing it after the post-shutdown grace period), takes the
// output-base lock again, checks whatever server answers as a first
// connection would (ClientSteps::RetakeLockAndRecheck), and sends the
// command to a usable server. After
// max_sends refusals in a row the refusal is reported as an abrupt end
// (kInternalError), naming log_file.
CommandResult HandCommandToServer(StrelServer* server, ServerHost* host,
                                  ClientSteps* steps, int max_sends,
                                  const std::string& log_file);

// How waiting for a server to answer ended.
enum class ServerWait {
  kConnected,  // it answered; the connection is made
  kEnded,      // the process ended first
  kTimedOut,   // it did not answer before the deadline
};

// Tries to connect until the deadline (NowMillis): at once, then whenever a
// file appears in the server directory, and at least every 100 ms. While
// still_alive() holds and show_progress is on, writes one dot per 100 ms
// waited to standard error, and once connected a newline after any dot.
ServerWait AwaitServer(ServerHost* host, StrelServer* server,
                       uint64_t deadline_millis,
                       const std::function<bool()>& still_alive,
                       bool show_progress);

// How a server is to be started and waited for.
struct ServerStartPlan {
  std::vector<std::string> command;  // what cmdline records: exe, then args
  int timeout_secs;                  // from the start until it must answer
  bool show_progress;                // the dots (off with --client_debug)
};

// How StartServerAndConnect's decisions ended.
struct StartResult {
  ServerWait wait;
  int pid;  // the server waited for; -1 when unknown
};

// Leaves server connected to the server of this output base, starting one
// when none answers: a server that is still starting (verified, its port
// not published yet, started less than timeout_secs ago) is waited for as
// its own client would; a stale one is disposed of (DisposeOfStaleServer);
// a server whose start time record is missing but that is identified by its
// argument vector is recorded again and used, so that no second server
// starts beside it. Returns kEnded or kTimedOut, with the pid, when the
// server this client started did not become ready; the caller reports it.
StartResult StartOrAwaitServer(ServerHost* host, ClientSteps* steps,
                               StrelServer* server, const ServerStartPlan& plan,
                               RestartReason* reason);

// The process id server.pid.txt holds, or -1 when it cannot be read or does
// not hold a 32-bit decimal number.
int ReadServerPid(ServerHost* host);

// What the process server.pid.txt names is, once no server answered.
enum class StaleServer {
  kNone,       // no positive pid on record
  kGone,       // no such process, or not the server started here
  kStarting,   // our server, alive, started less than the start time-out
               // ago, and has not published its port yet
  kGoingAway,  // our server, alive, but its published port refuses
  kHung,       // our server, alive, and its port listens or is unknown
};

// Judges the process server.pid.txt names. A server that has not published
// its port within start_timeout_secs of its start, or whose age is unknown,
// will not; a server closes its port when it begins to stop (a shutdown,
// an expunge, its idle time-out) and exits moments later; one that listens
// but does not answer, or that has no readable loopback address, is hung.
// May end the process with kLocalEnvironmentalError as ReadFile does.
StaleServer JudgeStaleServer(ServerHost* host, int pid, int start_timeout_secs);

// When no server answered, clears the way for a new one and records why it
// is started unless a reason is recorded already:
//   gone: nothing to do (PID_FILE_BUT_NO_SERVER);
//   going away: waits for it to exit within the post-shutdown grace period
//     (PID_FILE_BUT_NO_SERVER); if it does not, kills it and says so
//     (SERVER_UNRESPONSIVE);
//   hung: kills it and says so (SERVER_UNRESPONSIVE).
//   starting: treated as hung; StartOrAwaitServer waits for it instead.
// A pid file without a positive pid changes nothing. May end the process
// with kLocalEnvironmentalError when the kill fails.
void DisposeOfStaleServer(ServerHost* host, RestartReason* reason);

// Which servers --stop_servers stops, for the server entry found under the
// output base's lock.
enum class StopChoice {
  kSkipUntrusted,  // not the user's alone: left, saying why
  kRemoveFiles,    // stale: its files are removed
  kLeaveUnknown,   // idle only, its activity unknown: left
  kLeaveBusy,      // idle only, a command runs: left
  kShutDown,       // shut down; its commands (if any) are cancelled
};

// The choice for a server that is untrusted, stale (not running) or
// running, with commands_running commands by its activity file (-1 when
// that is not known), when only idle servers are to be stopped or all.
StopChoice ChooseStop(bool trusted, bool running, int commands_running,
                      bool idle_only);

// Shuts a connected server down when it cannot serve a client that would
// start one with current_args: when the argument vector stored in cmdline
// (empty when unreadable) differs from current_args outside the volatile
// options (ServerNeedsToBeKilled). The class-data sharing flags are left out
// of both before they are compared or reported, wherever they stand. Warns,
// lists the changed startup options (was and now) below the warning, records
// NEW_OPTIONS, and with client_debug says which arguments differ. A server that
// is kept although a new --max_idle_secs was given gets one INFO line: the
// server reads it only when it starts. A server that is not connected is left
// alone.
void ReplaceServerIfOtherOptions(StrelServer* server, ServerHost* host,
                                 const std::vector<std::string>& current_args,
                                 const StartupOptions& options,
                                 RestartReason* reason);

// Makes the server directory ready for a server started with args: removes
// the connection files of any previous server, stores args in cmdline, and
// records NO_DAEMON unless a reason is recorded already. Ends the process
// with kLocalEnvironmentalError when a connection file cannot be removed.
void PrepareServerDirectory(ServerHost* host,
                            const std::vector<std::string>& args,
                            RestartReason* reason);

// Whether the connected server pid runs in a directory other than the
// workspace (renamed, or deleted and recreated), so that it must not serve
// this client. With verbose, says so on standard error.
bool ServerCwdIsWrong(ServerHost* host, int pid, const std::string& workspace,
                      bool verbose);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_LIFECYCLE_H_
