// The client driver: the top-level sequence of one invocation and the steps
// it is made of (workspace and base directories, the server's life cycle,
// batch mode). Each step either succeeds or ends the process through
// die/pdie/exit with one of the client's exit codes:
//   0 success, 1 unusable Java runtime or hard interrupt, 2 bad command line,
//   36 local environmental error, 37 internal error; any other code comes
//   from the server (or from the abrupt-exit file the server leaves behind).
#ifndef QUARN_SRC_MAIN_CPP_STREL_H_
#define QUARN_SRC_MAIN_CPP_STREL_H_

#include <memory>
#include <string>
#include <vector>

namespace strel_util {
class LogHandler;
}  // namespace strel_util

namespace strel {

struct GlobalVariables;
class OptionProcessor;
class StrelServer;
class StrelServerStartup;
class WorkspaceLayout;

// ---- Entry point (strel.cc) ----------------------------------------------

// Runs one invocation from start to end. Does not return in practice: the
// process ends with the server's exit code, is replaced by the JVM (batch
// mode), or dies on a fatal condition. Returns 36 when started from a
// desktop (never on POSIX hosts), and 0 only if the last step returned.
int Main(int argc, const char** argv, WorkspaceLayout* workspace_layout,
         OptionProcessor* option_processor,
         std::unique_ptr<strel_util::LogHandler> log_handler);

// Parses rc files and the whole command line and sets globals->options.
// Ends the process with the option processor's exit code (2 for bad options)
// and its message when parsing fails.
void ParseOptions(int argc, const char** argv);

// ---- Workspace, output base, environment (strel_setup.cc) ----------------

// Sets globals->cwd to the canonical working directory and globals->workspace
// to the enclosing workspace (empty outside one). Exit 36 when the working
// directory cannot be canonicalised.
void ComputeWorkspace(const WorkspaceLayout* workspace_layout);

// Returns argv0 unchanged if absolute; else argv0 joined to globals->cwd and
// canonicalised, or merely joined when canonicalisation fails. No PATH search.
std::string CheckAndGetBinaryPath(const std::string& argv0);

// Removes http_proxy, LD_ASSUME_KERNEL, LD_PRELOAD and _JAVA_OPTIONS from the
// environment (with a warning each), reports TEST_TMPDIR and pins the locale
// variables. Needs globals->options.
void CheckEnvironmentOrDie();

// Fills the install base, output base (created, checked, canonical) and
// globals->jvm_log_file; forces batch mode outside a workspace. Exit 36 when
// the output base cannot be created or used, or the install key cannot be
// read from self_path.
void ComputeBaseDirectories(const WorkspaceLayout* workspace_layout,
                            const std::string& self_path);

// Changes into the workspace, if there is one. Exit 37 when that fails.
void GoToWorkspace(const WorkspaceLayout* workspace_layout);

// ---- Server life cycle (strel_lifecycle.cc) ------------------------------

// Launches a new server daemon (writing server/cmdline first) and stores a
// new StrelServerStartup, owned by the caller, in *server_startup. Exit 37
// when the daemon cannot be launched.
void StartServer(const WorkspaceLayout* workspace_layout,
                 StrelServerStartup** server_startup);

// Kills a stale server if its pid file names one, sweeps abandoned install
// extractions, starts a new server and waits up to 120 seconds for it to
// answer. Returns only with server connected. Exit 36 when the server
// directory cannot be created, 37 when the server dies while starting (saying
// how it ended) or does not answer in time (after ending it).
void StartServerAndConnect(const WorkspaceLayout* workspace_layout,
                           StrelServer* server);

// Returns the process id stored in server_dir/server.pid.txt, or -1 if the
// file cannot be read or does not hold a 32-bit decimal number.
int GetServerPid(const std::string& server_dir);

// True when a server started with args1 cannot serve a client that would
// start one with args2: the lists differ in length, or in an element outside
// the volatile prefixes ("--option_sources=", "--max_idle_secs=",
// "--connect_timeout_secs=", "--client_debug=").
bool ServerNeedsToBeKilled(const std::vector<std::string>& args1,
                           const std::vector<std::string>& args2);

// Shuts a connected server down when its stored command line differs from
// the current one (warning, restart reason "new_options").
void KillRunningServerIfDifferentStartupOptions(StrelServer* server);

// Makes sure a server runs in the workspace, sends it the command and ends
// the process with the command's exit code (or by a recorded SIGPIPE). A
// command refused by a server going away is sent again, under the lock taken
// anew, to the next server. Does not return.
void SendServerRequest(const WorkspaceLayout* workspace_layout,
                       StrelServer* server);

// The signal handler's cancel callback: asks strel_server to cancel the
// running command, if a server is connected. Safe to call from a signal
// handler.
void CancelServer();

// Copies the file at path to standard error. Exit 36 when it cannot be
// opened or read.
void WriteFileToStderrOrDie(const char* path);

// ---- Batch mode and abrupt exits (strel_batch.cc) ------------------------

// Shuts a connected server down and replaces the process with the JVM that
// runs the one command in the foreground. Does not return; exit 37 when the
// JVM cannot be executed.
void StartStandalone(const WorkspaceLayout* workspace_layout,
                     StrelServer* server);

// Reads and deletes exit_code_to_use_on_abrupt_exit in the output base and
// returns the number it holds; returns 37 when the file is missing, cannot
// be deleted or holds no number. Never ends the process.
int GetExitCodeForAbruptExit(const GlobalVariables& globals);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_H_
