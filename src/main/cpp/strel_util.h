// Shared client helpers: option matching, version comparison, waiting for
// the server, and the platform services (processes, locks, signals, host
// paths, terminal, resources, Java discovery). The portable parts live in
// strel_util.cc and strel_util_options.cc; the platform parts in
// strel_util_posix.cc and strel_util_linux*.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_UTIL_H_
#define QUARN_SRC_MAIN_CPP_STREL_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/output_base_files.h"

namespace strel {

// ---- Option matching --------------------------------------------------

// Matchers for one startup-option argument (strel_util_options.cc).

// The value of `key` in `arg`: null when `arg` does not begin with `key`;
// the text after "=" when `key` is followed by "="; `next_arg` (possibly
// null) when `arg` equals `key`; null otherwise (--batchx for --batch).
const char* GetUnaryOption(const char* arg, const char* next_arg,
                           const char* key);

// True when `arg` equals `key`. When `arg` is `key` followed by "=", ends
// the process with exit code 2 and "In argument '<arg>': option '<key>' does
// not take a value.". False otherwise.
bool GetNullaryOption(const char* arg, const char* key);

// The first value of `key` among `args` before a "--" element (the last
// element is tried with no next argument); null when none.
const char* SearchUnaryOption(const std::vector<std::string>& args,
                              const char* key);

// True when some element before the first "--" matches `key` exactly. Ends
// the process like GetNullaryOption for `key` followed by "=".
bool SearchNullaryOption(const std::vector<std::string>& args, const char* key);

// True when `arg` begins with "-" and is none of "--help", "-help", "-h".
bool IsArg(const std::string& arg);

// Platform filters for the environment entries forwarded to the server; on
// this platform every entry is valid and none is changed.
bool IsValidEnvName(const char* env);
void PreprocessEnvString(std::string* env);

// The decimal text of `value`; a bool gives "1" or "0" (the default
// formatting of a string stream).
std::string ToString(int value);
std::string ToString(bool value);

// ---- End of option matching -------------------------------------------

// ---- Host paths, identity, environment, terminal, resources -----------

// The default root of per-user output: $HOME (or the password database's
// home of the real user) joined with ".cache/quarn"; "/tmp" without a home.
std::string GetOutputRoot();

// The absolute path of the running executable (/proc/self/exe). Ends the
// process with exit code 37 when it cannot be read.
std::string GetSelfPath();

// Milliseconds of the monotonic clock.
uint64_t GetMillisecondsMonotonic();

// Milliseconds of processor time this process has used so far.
uint64_t GetMillisecondsSinceProcessStart();

// getpid() in decimal.
std::string GetProcessIdAsString();

// $HOME, empty when unset.
std::string GetHomeDir();

// $USER when not empty, else the password database's login name of the real
// user. Ends the process with exit code 36 when neither is available.
std::string GetUserName();

// `root` joined with the 32 lower-case hex digits of the MD5 of `hashable`.
std::string GetHashedBaseDir(const std::string& root,
                             const std::string& hashable);

// Creates `path` (mode 0755, parents as needed) and makes sure it is a
// directory owned by the effective user without group or other write
// permission (clearing those bits when set). Ends the process with exit code
// 36 on any failure.
void CreateSecureOutputRoot(const std::string& path);

// Plain string equality; no normalisation.
bool CompareAbsolutePaths(const std::string& a, const std::string& b);

// The value of the environment variable, empty when unset.
std::string GetEnv(const std::string& name);
// Sets the variable, replacing any value.
void SetEnv(const std::string& name, const std::string& value);
// Removes the variable.
void UnsetEnv(const std::string& name);

// Makes stdout and stderr unbuffered and opens "/dev/null" on any of the
// descriptors 0, 1, 2 that is closed.
void SetupStdStreams();

// Warns (and goes on) when the file system of `output_base` cannot be
// queried or is NFS.
void WarnFilesystemType(const std::string& output_base);

// Platform hooks that mean nothing on Linux: false, no-ops and identities.
bool WarnIfStartedFromDesktop();
void DetectBashOrDie();
void ExcludePathFromBackup(const std::string& path);
std::string ConvertPath(const std::string& path);
std::string ConvertPathList(const std::string& path_list);
std::string PathAsJvmFlag(const std::string& path);

// Creates the symbolic link `link` pointing to `target`; true on success.
bool SymlinkDirectories(const std::string& target, const std::string& link);

// True when EMACS is "t" or INSIDE_EMACS is not empty.
bool IsEmacsTerminal();

// True when TERM names a capable terminal (not empty, "dumb", "emacs",
// "xterm-mono", "symbolics" or "9term"), not inside Emacs, and descriptors 1
// and 2 are both terminals.
bool IsStandardTerminal();

// The column count of the terminal on descriptor 1; else $COLUMNS when it is
// a whole decimal number; else 80.
int GetTerminalColumns();

// Raises the soft limit of `resource` (e.g. RLIMIT_NOFILE) to its hard limit.
// True when they are equal afterwards; false, with a warning on stderr, when
// the limits cannot be read or set.
bool UnlimitResource(int resource);

// UnlimitResource for RLIMIT_NOFILE and RLIMIT_NPROC (both attempted); true
// when both succeeded.
bool UnlimitResources();

// The platform's explicit limit for `resource`: -1 on Linux.
int GetExplicitSystemLimit(int resource);

// Switches this process to SCHED_BATCH when batch_cpu_scheduling, and to
// best-effort I/O priority io_nice_level when that is 0 or more. Ends the
// process with exit code 37 when either is refused.
void SetScheduling(bool batch_cpu_scheduling, int io_nice_level);

}  // namespace strel

namespace strel_util {

// The raw ioprio_set system call; returns its result (negative on failure,
// with errno set).
int sys_ioprio_set(int which, int who, int ioprio);

}  // namespace strel_util

namespace strel {

// ---- End of host paths, identity, environment, terminal, resources ----

// ---- Processes, lock, signals, server identity, Java discovery --------

struct GlobalVariables;

// The files of the server directory that identify the server process
// (kServerPidFile, kServerStartTimeFile) are named in output_base_files.h.

// -- Files the server leaves in the output base.
//
// The client talks to whatever server its port and cookie files name, so
// those files, and every other the server leaves for the client, are
// believed only when the invoking user owns them and nobody else can write
// them (strel_util::CheckTrustedPath). Every such read goes through here.

// Reads the server's file `path` as strel_util::ReadFile does (at most
// max_size bytes when max_size > 0). Returns false when the file cannot be
// read (in particular when it does not exist). Ends the process with exit
// code 36, naming the path with its owner and mode, when the file is there
// but owned by someone else, writable by others, or a link planted by
// someone else.
bool ReadServerFile(const std::string& path, std::string* content,
                    int max_size = 0);

// Ends the process with exit code 36 unless the directory `path` may be
// trusted as ReadServerFile trusts a file; `what` names it in the message
// ("Output base directory", "server directory"). A missing directory passes
// when missing_ok is true.
void CheckTrustedDirectoryOrDie(const char* what, const std::string& path,
                                bool missing_ok);

// -- Output-base lock.
//
// One client at a time works on an output base. The lock is a POSIX write
// record lock on bytes 0..4095 of <output_base>/lock. It belongs to the
// process: it ends when the process closes the descriptor or exits, and it
// survives execv while the descriptor stays open. In batch mode the descriptor
// is left inheritable on purpose, so the JVM that replaces the client keeps
// the lock until it exits.
struct StrelLock {
  int lock_fd;
};

// Takes the lock of output_base, waiting for another holder when block is
// true. Returns the milliseconds spent waiting (0 when the lock was free); on
// return the lock is held, lock->lock_fd is set and the file holds the
// "owner=launcher", "pid=" and "tty=" lines. While waiting it writes
// "Another command is running (pid = N).  Waiting for it to complete..." to
// stderr and ends that line once the lock is taken. Ends the process with
// exit code 2 when the lock is held and block is false, and with 36 when the
// lock file cannot be opened, configured or locked.
uint64_t AcquireLock(const std::string& output_base, bool batch_mode,
                     bool block, StrelLock* lock);

// Closes lock->lock_fd, which gives up the lock.
void ReleaseLock(StrelLock* lock);

// -- Server process identity and termination.
//
// A server process is identified by its pid together with its start time in
// clock ticks since boot, as the 22nd field of /proc/<pid>/stat gives it. A
// pid read from server.pid.txt is trusted only when a process with that pid
// exists and, if server.starttime is on record, started at that time: pids
// are reused, and signalling a stranger's process must never happen.

// Seconds to wait for a process after sending SIGKILL to its group.
constexpr unsigned int kPostKillGracePeriodSeconds = 10;
// (kPostShutdownGracePeriodSeconds, the wait for a server that was asked to
// shut down, belongs to the connection: strel_server.h.)
// Interval between two checks while waiting for a process to end.
constexpr unsigned int kProcessPollIntervalMilliseconds = 100;

// Reads the start time of the process whose pid is the decimal text pid.
// Returns true and sets *start_time when /proc/<pid>/stat could be read;
// false when there is no such process. Ends the process with exit code 36
// when the stat file has 21 fields or fewer.
bool GetStartTime(const std::string& pid, std::string* start_time);

// Records the start time of server_pid in <server_dir>/server.starttime
// (mode 0644, no newline). Ends the process with exit code 36 when the start
// time cannot be read or the file cannot be written.
void WriteSystemSpecificProcessIdentifier(const std::string& server_dir,
                                          pid_t server_pid);

// True when a process with this pid exists, has not ended (a zombie that
// nobody reaped has), and either no start time is on record under
// output_base or the recorded one equals the process's own. Never fails: a
// missing, ended or foreign process gives false.
bool VerifyServerProcess(int pid, const std::string& output_base);

// Waits while VerifyServerProcess(pid, output_base) holds, polling every
// 100 ms. Gives one warning (LogWait) each after 5, 10 and 30 seconds of
// waiting; after wait_seconds writes "INFO: Waited N seconds for server
// process (pid=P) to terminate." and returns false. Returns true once the
// process is gone (at once, without sleeping, when it already is).
// ms_per_second is the length of one "second" of the schedule in real
// milliseconds; only tests pass a value other than 1000, to run the whole
// schedule quickly. Messages always count in schedule seconds.
bool AwaitServerProcessTermination(int pid, const std::string& output_base,
                                   unsigned int wait_seconds,
                                   unsigned int ms_per_second = 1000);

// Sends SIGKILL to the process group pid (the server leads its own group),
// but only when VerifyServerProcess says the process is ours, and waits for it
// for grace_seconds. Returns true once the process is gone (also when it was
// not ours or not there: nothing is signalled then). Ends the process with
// exit code 36 when it is still there after the grace period.
// ms_per_second as for AwaitServerProcessTermination.
bool KillServerProcess(int pid, const std::string& output_base,
                       unsigned int grace_seconds = kPostKillGracePeriodSeconds,
                       unsigned int ms_per_second = 1000);

// Writes the progress warning of a wait to stderr with one write.
void LogWait(unsigned int elapsed_seconds, unsigned int wait_seconds);

// Sleeps for the given milliseconds; a signal ends the sleep early.
void TrySleep(unsigned int milliseconds);

// Returns the working directory of process pid (the target of
// /proc/<pid>/cwd, which may end in " (deleted)"), or "" when unknown.
std::string GetProcessCWD(int pid);

// True when process pid's working directory is known and is another
// directory than `dir` (judged by device and inode, so a deleted directory,
// whatever its path now reads as, is never `dir`), or `dir` itself cannot be
// reached. False when they are the same directory or when the process's
// working directory cannot be reached (no such process, no permission).
bool ProcessCwdIsOtherThan(int pid, const std::string& dir);

// -- Signal handling.

// Ignores SIGXFSZ for the whole run, from the first moment: a write beyond
// the file size limit (ulimit -f) then fails with EFBIG and is reported like
// any other failed write, instead of killing the client without a word.
// Programs the client executes get the signal's default action back.
void IgnoreFileSizeLimitSignal();
//
// While a command runs on the server, SIGINT and SIGTERM become cancel
// requests, SIGQUIT is forwarded to the server's JVM, SIGPIPE is noted and
// re-raised once the server has finished, and a third SIGINT kills the
// server's process group and ends the client with _exit(1).

// The signal that PropagateSignalOrExit re-raises: SIGPIPE once one arrived,
// 0 before. Written only by the handler.
extern volatile int signal_handler_received_signal;

class SignalHandler {
 public:
  // Asks the server to cancel the running command; must be usable inside a
  // signal handler (it only writes one byte to a pipe).
  typedef void (*Callback)();

  static SignalHandler& Get() { return INSTANCE; }
  GlobalVariables* GetGlobals() const { return globals_; }
  void CancelServer() {
    if (cancel_callback_ != nullptr) cancel_callback_();
  }

  // Stores globals (read by the handler: server_pid, jvm_log_file and the
  // startup options output_base and product_name) and cancel_callback,
  // unblocks every signal of the calling thread, and installs the handler for
  // SIGINT, SIGTERM, SIGPIPE and SIGQUIT. The handler stays installed and
  // interrupted system calls are restarted.
  void Install(GlobalVariables* globals, Callback cancel_callback);

  // Never returns. When SIGPIPE was received, restores its default action
  // and raises it (exit(1) if the process survives); otherwise exit(exit_code).
  [[noreturn]] void PropagateSignalOrExit(int exit_code);

 private:
  static SignalHandler INSTANCE;

  SignalHandler() : globals_(nullptr), cancel_callback_(nullptr) {}

  GlobalVariables* globals_;
  Callback cancel_callback_;
};

// printf to stderr that is safe inside a signal handler: formats into a
// 1024-byte stack buffer (longer results are cut to 1023 bytes) and writes it
// with a single write. No stdio stream, no allocation.
void SigPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// -- Process launching and daemon start-up.

// Watches a server process that is starting.
class StrelServerStartup {
 public:
  virtual ~StrelServerStartup() {}
  // True while the started process is still running.
  virtual bool IsStillAlive() = 0;
};

// Watches the daemon through the client's end of the start-up handshake
// socket: the daemon keeps its end open until it exits, so the client's end
// turns readable (end of file) exactly when the daemon is gone.
class SocketStrelServerStartup : public StrelServerStartup {
 public:
  // Takes ownership of fd; the destructor closes it.
  explicit SocketStrelServerStartup(int fd);
  ~SocketStrelServerStartup() override;
  SocketStrelServerStartup(const SocketStrelServerStartup&) = delete;
  SocketStrelServerStartup& operator=(const SocketStrelServerStartup&) = delete;

  // False when the daemon has exited or the socket cannot be polled.
  bool IsStillAlive() override;

 private:
  const int fd_;
};

// Starts exe with args_vector (args_vector[0] included) as a detached daemon:
// double fork, own session and process group, stdin from /dev/null, stdout
// and stderr to daemon_output (or /dev/null when that cannot be opened), the
// caller's working directory. Writes the daemon's pid to
// <server_dir>/server.pid.txt and its start time to server.starttime before
// the daemon may run exe. Sets *server_startup to a new
// SocketStrelServerStartup owned by the caller. Returns only on success;
// ends the process with exit code 37 (handshake, fork, socket or pid file) or
// 36 (start time) otherwise. A failing execv of the daemon ends the daemon
// with "Cannot execute daemon: <error>" in daemon_output.
void ExecuteDaemon(const std::string& exe,
                   const std::vector<std::string>& args_vector,
                   const std::string& daemon_output,
                   const std::string& server_dir,
                   StrelServerStartup** server_startup);

// Replaces the process with exe run with args_vector. Returns only when that
// fails, with errno set; the caller reports it.
void ExecuteProgram(const std::string& exe,
                    const std::vector<std::string>& args_vector);

// Runs exe with args_vector and returns everything it wrote to stdout and
// stderr, interleaved as written; when exe cannot be started, the text is
// "Failed to run program: <error>\n". Ends the process with exit code 37 when
// the pipe, the fork or the read fails.
std::string RunProgram(const std::string& exe,
                       const std::vector<std::string>& args_vector);

// Returns a newly allocated array (new[]) of args.size() + 1 pointers: the
// character data of each string, then nullptr. Valid while args lives. A
// caller that replaces the process image never frees it; one that goes on
// releases it with delete[].
char** ConvertStringVectorToArgv(const std::vector<std::string>& args);

// Closes every open descriptor numbered `first` or higher except `keep`,
// finding them in /proc/self/fd without allocating: the daemon start-up's
// way where the kernel has no close_range. Async-signal-safe.
void CloseDescriptorsFromByListing(int first, int keep);

// Async-signal-safe death for a forked child: writes message, ": ", the
// system text of errno and "\n" to fd 2 with plain writes and calls _exit(37).
[[noreturn]] void DieAfterFork(const char* message);

// Reads (writes) exactly count bytes in one call, retrying on EINTR; on an
// error or a short transfer calls DieAfterFork(error_message).
void ReadFromFdWithRetryEintr(int fd, void* buf, size_t count,
                              const char* error_message);
void WriteToFdWithRetryEintr(int fd, const void* buf, size_t count,
                             const char* error_message);

// -- Java discovery and version.

// Returns $JAVA_HOME when set and not empty; otherwise the directory two
// levels above the real path of the javac on PATH. Ends the process with exit
// code 36 when there is no javac ("Could not find javac") or it cannot be
// resolved.
std::string GetDefaultHostJavabase();

// Returns the first <entry>/<executable> on PATH that the client may execute
// and that is a regular file (an empty entry means "."), or "" when none.
// Ends the process with exit code 36 when PATH is empty or unset.
std::string Which(const std::string& executable);

// True when filename ends with ".so".
bool IsSharedLibrary(const std::string& filename);

// Returns "bin/java", the launcher's path inside a Java installation.
std::string GetJavaBinaryUnderJavabase();

// Runs java_exe -version and returns the version it reports, or "" when it
// cannot be run or reports none.
std::string GetJvmVersion(const std::string& java_exe);

// Returns the text between the first `version "` and the next '"' (or the
// end of the text) of a launcher's version output, or "" without the marker.
std::string ReadJvmVersion(const std::string& version_string);

// True when the dotted version is at least version_spec, comparing the
// leading integer of each common component; components of version_spec
// beyond the version's must be "0".
bool CheckJavaVersionIsAtLeast(const std::string& jvm_version,
                               const std::string& version_spec);

// ---- End of processes, lock, signals, server identity, Java discovery -

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_UTIL_H_
