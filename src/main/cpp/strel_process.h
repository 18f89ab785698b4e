// Process launching: starting the server as a detached daemon with its
// identity on disk before it runs, replacing the client with another
// program, and running a program for its output; with the async-signal-safe
// helpers a forked child uses before execv. Implemented in
// strel_process_posix.cc, whose opening comment describes the daemon
// start-up handshake.
//
// Covered by src/test/cpp/strel_process_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_PROCESS_H_
#define QUARN_SRC_MAIN_CPP_STREL_PROCESS_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace strel {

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
// caller's working directory, no other descriptor of the caller and default
// signal actions but an ignored SIGHUP. Writes the daemon's pid to
// <server_dir>/server.pid.txt and its start time to server.starttime before
// the daemon may run exe. Sets *server_startup to a new
// SocketStrelServerStartup owned by the caller. Returns only on success;
// ends the process with strel_util::kInternalError (handshake, fork, socket
// or pid file) or strel_util::kLocalEnvironmentalError (start time)
// otherwise. A failing execv of the daemon ends the daemon with "Cannot
// execute daemon: <error>" in daemon_output. With `inherited_directory`,
// the daemon holds that directory open on kDaemonDirectoryDescriptor (the
// one descriptor of the caller's it keeps), so that its command line can
// name files by a path that is the same wherever the directory lies; when
// the directory cannot be opened the daemon is started all the same.
void ExecuteDaemon(const std::string& exe,
                   const std::vector<std::string>& args_vector,
                   const std::string& daemon_output,
                   const std::string& server_dir,
                   StrelServerStartup** server_startup,
                   const std::string& inherited_directory = "");

// The descriptor on which ExecuteDaemon's daemon inherits a directory.
constexpr int kDaemonDirectoryDescriptor = 3;

// Replaces the process with exe run with args_vector. Returns only when that
// fails, with errno set; the caller reports it.
void ExecuteProgram(const std::string& exe,
                    const std::vector<std::string>& args_vector);

// Runs exe with args_vector and returns everything it wrote to stdout and
// stderr, interleaved as written; when exe cannot be started, the text is
// "Failed to run program: <error>\n". Ends the process with
// strel_util::kInternalError when the pipe, the fork or the read fails.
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
// system text of errno and "\n" to fd 2 with plain writes and calls
// _exit(strel_util::kInternalError).
[[noreturn]] void DieAfterFork(const char* message);

// Reads (writes) exactly count bytes in one call, retrying on EINTR; on an
// error or a short transfer calls DieAfterFork(error_message).
void ReadFromFdWithRetryEintr(int fd, void* buf, size_t count,
                              const char* error_message);
void WriteToFdWithRetryEintr(int fd, const void* buf, size_t count,
                             const char* error_message);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_PROCESS_H_
