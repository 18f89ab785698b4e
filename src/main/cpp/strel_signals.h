// Signal handling of the client. While a command runs on the server, SIGINT
// and SIGTERM become cancel requests, SIGQUIT is forwarded to the server's
// JVM, SIGPIPE is noted and re-raised once the server has finished, and a
// third SIGINT kills the server's process group and ends the client with
// _exit(1), or 36 when the server does not die. SIGXFSZ is ignored for the
// whole run. Implemented in strel_signals_posix.cc; the process handle the
// third SIGINT kills through is strel_signals_linux.cc's.
//
// Covered by src/test/cpp/strel_signals_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_SIGNALS_H_
#define QUARN_SRC_MAIN_CPP_STREL_SIGNALS_H_

namespace strel {

struct GlobalVariables;

// Ignores SIGXFSZ for the whole run, from the first moment: a write beyond
// the file size limit (ulimit -f) then fails with EFBIG and is reported like
// any other failed write, instead of killing the client without a word.
// Programs the client executes get the signal's default action back through
// RestoreFileSizeLimitSignal.
void IgnoreFileSizeLimitSignal();

// Gives SIGXFSZ its default action again, just before the client executes
// another program: an ignored signal stays ignored across execv, and the
// client's own choice must not reach the programs it runs.
// Async-signal-safe.
void RestoreFileSizeLimitSignal();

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
  // startup option product_name) and cancel_callback, unblocks every signal
  // of the calling thread, and installs the handler for SIGINT, SIGTERM,
  // SIGPIPE and SIGQUIT. The handler stays installed and interrupted system
  // calls are restarted. The server the third SIGINT kills is the one
  // server_pid names now, proven here to be this output base's server
  // (VerifyServerProcess) and held by its process handle; the handler itself
  // only makes system calls. The third SIGINT ends the process with
  // strel_util::kLocalEnvironmentalError when that server does not die
  // within the grace period, else with kJavaUnusableOrHardInterrupt (1).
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

// The process handle (a Linux pidfd) of the live process pid, which names
// that process however its pid is reused later; -1 when the host offers
// none. Implemented in strel_signals_linux.cc.
int OpenProcessHandle(int pid);
void CloseProcessHandle(int handle);

// Kills the process group of the server pid (handle its process handle, or
// -1) and waits at most wait_ms for the server to end; true once it has, or
// when it had ended already. Async-signal-safe: system calls only.
bool KillServerGroupFromHandler(int pid, int handle, int wait_ms);

// printf to stderr that is safe inside a signal handler: formats into a
// 1024-byte stack buffer (longer results are cut to 1023 bytes) and writes it
// with a single write. No stdio stream, no allocation.
void SigPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_SIGNALS_H_
