// Signal handling on POSIX: the one handler the client installs while a
// command runs, what it does for each signal, the exit that re-raises a
// recorded SIGPIPE, and a printf that is safe inside the handler. The
// handler only writes with one write per message, asks for cancellation
// through the callback (one byte into a pipe), and on the third interrupt
// kills the server and ends the client. Whatever is not safe inside a
// handler (reading files to prove which process is the server) is done
// when the handler is installed; the kill itself is system calls only.
//
// Covered by src/test/cpp/strel_signals_test.cc.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/exit_code.h"

namespace strel {

namespace {

// The server the third interrupt kills, proven when the handler was
// installed: its pid (-1 for none) and its process handle (-1 for none).
// The handler reads them; Install writes them, the handle first.
volatile sig_atomic_t armed_server_pid = -1;
volatile sig_atomic_t armed_server_handle = -1;

void ArmServerKill(const GlobalVariables* globals) {
  armed_server_pid = -1;
  CloseProcessHandle(armed_server_handle);
  armed_server_handle = -1;
  if (globals == nullptr || globals->options == nullptr ||
      globals->server_pid <= 0) {
    return;
  }
  const int pid = globals->server_pid;
  // The handle is opened before the proof, so the process proven is the one
  // it names.
  const int handle = OpenProcessHandle(pid);
  if (!VerifyServerProcess(pid, globals->options->output_base)) {
    CloseProcessHandle(handle);
    return;
  }
  armed_server_handle = handle;
  armed_server_pid = pid;
}

// The action of one delivered signal; see SignalHandler.
void handler(int signum) {
  static int sigint_count = 0;
  const int saved_errno = errno;
  GlobalVariables* globals = SignalHandler::Get().GetGlobals();
  const char* product_name = globals != nullptr && globals->options != nullptr
                                 ? globals->options->product_name.c_str()
                                 : "";
  switch (signum) {
    case SIGINT:
      if (++sigint_count > 2) {
        SigPrintf("\n%s caught third interrupt signal; killed.\n\n",
                  product_name);
        const int pid = armed_server_pid;
        if (!KillServerGroupFromHandler(pid, armed_server_handle,
                                        kPostKillGracePeriodSeconds * 1000)) {
          SigPrintf(
              "Attempted to kill stale server process (pid=%d) using "
              "SIGKILL, but it did not die in a timely fashion.\n",
              pid);
          _exit(strel_util::kLocalEnvironmentalError);
        }
        _exit(strel_util::kJavaUnusableOrHardInterrupt);
      }
      SigPrintf("\n%s caught interrupt signal; shutting down.\n\n",
                product_name);
      SignalHandler::Get().CancelServer();
      break;
    case SIGTERM:
      SigPrintf("\n%s caught terminate signal; shutting down.\n\n",
                product_name);
      SignalHandler::Get().CancelServer();
      break;
    case SIGPIPE:
      signal_handler_received_signal = SIGPIPE;
      break;
    case SIGQUIT:
      if (globals != nullptr) {
        SigPrintf("\nSending SIGQUIT to JVM process %d (see %s).\n\n",
                  static_cast<int>(globals->server_pid),
                  globals->jvm_log_file.c_str());
        // kill() of 0 or a negative pid would reach a whole process group,
        // or every process the user owns.
        if (globals->server_pid > 0) {
          kill(globals->server_pid, SIGQUIT);
        }
      }
      break;
  }
  errno = saved_errno;
}

}  // namespace

volatile int signal_handler_received_signal = 0;

SignalHandler SignalHandler::INSTANCE;

void SignalHandler::Install(GlobalVariables* globals,
                            Callback cancel_callback) {
  globals_ = globals;
  cancel_callback_ = cancel_callback;
  ArmServerKill(globals);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Stays installed after each delivery; interrupted calls are restarted.
  action.sa_flags = SA_RESTART;
  for (int signum : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT}) {
    sigaction(signum, &action, nullptr);
  }
}

void IgnoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_IGN); }

void SignalHandler::PropagateSignalOrExit(int exit_code) {
  const int received = signal_handler_received_signal;
  if (received != 0) {
    signal(received, SIG_DFL);
    raise(received);
    exit(strel_util::kJavaUnusableOrHardInterrupt);
  }
  exit(exit_code);
}

void SigPrintf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) {
    return;
  }
  if (length > static_cast<int>(sizeof(buffer)) - 1) {
    length = sizeof(buffer) - 1;
  }
  ssize_t ignored = write(STDERR_FILENO, buffer, static_cast<size_t>(length));
  (void)ignored;
}

// An ignored signal stays ignored across execv; the client's own choice to
// ignore SIGXFSZ must not reach the programs it runs. Async-signal-safe.
void RestoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_DFL); }

}  // namespace strel
