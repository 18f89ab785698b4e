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
// declared in strel.h; they build a PlatformServerHost and call these.
#ifndef QUARN_SRC_MAIN_CPP_STREL_LIFECYCLE_H_
#define QUARN_SRC_MAIN_CPP_STREL_LIFECYCLE_H_

#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/strel_loopback.h"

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

 private:
  const std::string output_base_;
  const std::string server_dir_;
};

// The process id server.pid.txt holds, or -1 when it cannot be read or does
// not hold a 32-bit decimal number.
int ReadServerPid(ServerHost* host);

// What the process server.pid.txt names is, once no server answered.
enum class StaleServer {
  kNone,       // no positive pid on record
  kGone,       // no such process, or not the server started here
  kGoingAway,  // our server, alive, but its published port refuses
  kHung,       // our server, alive, and its port listens or is unknown
};

// Judges the process server.pid.txt names. A server closes its port when it
// begins to stop (a shutdown, an expunge, its idle time-out) and exits
// moments later; one that listens but does not answer, or that has no
// readable loopback address, is hung. May end the process with
// kLocalEnvironmentalError as ReadFile does.
StaleServer JudgeStaleServer(ServerHost* host, int pid);

// When no server answered, clears the way for a new one and records why it
// is started unless a reason is recorded already:
//   gone: nothing to do (PID_FILE_BUT_NO_SERVER);
//   going away: waits for it to exit within the post-shutdown grace period
//     (PID_FILE_BUT_NO_SERVER); if it does not, kills it and says so
//     (SERVER_UNRESPONSIVE);
//   hung: kills it and says so (SERVER_UNRESPONSIVE).
// A pid file without a positive pid changes nothing. May end the process
// with kLocalEnvironmentalError when the kill fails.
void DisposeOfStaleServer(ServerHost* host, RestartReason* reason);

// Shuts a connected server down when it cannot serve a client that would
// start one with current_args: when the argument vector stored in cmdline
// (empty when unreadable) differs from current_args outside the volatile
// options (ServerNeedsToBeKilled). Warns, lists the changed startup options
// (was and now) below the warning, records NEW_OPTIONS, and with
// client_debug says which arguments differ. A server that is kept although
// a new --max_idle_secs was given gets one INFO line: the server reads it
// only when it starts. A server that is not connected is left alone.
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
