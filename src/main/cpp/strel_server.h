// The client's handle on the server of its output base: it holds the
// output-base lock, finds and verifies a running server, sends it one
// command, copies the streamed output to the client's own streams, forwards
// interrupts as cancellation requests and shuts the server down when asked.
// This header is the handle as the driver and the life cycle use it, free of
// the transport; GrpcStrelServer (strel_server_grpc.h) is the one
// implementation, speaking the CommandServer gRPC protocol on loopback.
#ifndef QUARN_SRC_MAIN_CPP_STREL_SERVER_H_
#define QUARN_SRC_MAIN_CPP_STREL_SERVER_H_

#include <cstdint>
#include <string>

#include "src/main/cpp/strel_lock.h"

namespace strel {

// How long a server that said it will exit (or was asked to shut down) may
// take before it is killed.
constexpr unsigned int kPostShutdownGracePeriodSeconds = 60;

// The deadline of one Cancel call.
constexpr int kCancelDeadlineSeconds = 10;

// The connection to the server of this output base. Every operation is
// called from the main thread, except Cancel(), which the signal handler may
// call on any thread.
class StrelServer {
 public:
  StrelServer();
  virtual ~StrelServer();

  // Looks for a running server of this output base and pings it. Requires
  // Connected() to be false. Returns true when a verified server answered;
  // it is then Connected() and globals->server_pid holds its process id.
  // Returns false otherwise, printing only debug lines.
  virtual bool Connect() = 0;

  // Forgets the connection: drops the stub and the cookies. Requires
  // Connected().
  virtual void Disconnect() = 0;

  // Sends the command of this invocation, copies its output to standard
  // output and standard error, and returns the exit code the client is to
  // end with (unless CommandRefused() says the command never ran): the
  // server's, kLocalEnvironmentalError when the client could not write its own
  // standard output or error (a broken pipe, a full disk, an I/O error; the
  // command is then cancelled), kInternalError for a wrong response cookie or
  // for a server exit code outside 0..255, or the abrupt-exit code when the
  // server ended the call without one. Releases the output-base lock once the
  // call is under way. Requires Connected() and globals->server_pid > 0. Ends
  // the process with kInternalError if the cancel thread loses its pipe.
  virtual unsigned int Communicate() = 0;

  // Asks the server to shut down and waits for its process to end, killing
  // it if it does not within kPostShutdownGracePeriodSeconds (the kill ends
  // the client with kLocalEnvironmentalError if even that fails). Requires
  // Connected(); afterwards Connected() is false.
  virtual void KillRunningServer() = 0;

  // Asks for the running command to be cancelled. Safe inside a signal
  // handler: it is one write of one byte. Requires Connected().
  virtual void Cancel() = 0;

  // Whether Connect() succeeded and no kill or disconnect happened since.
  bool Connected() const { return connected_; }

  // Whether the last Communicate() found the server going away: it refused
  // the command before sending a single response, so the command never ran
  // and may be sent to another server. Connected() is false then, the
  // output-base lock is no longer held, and Communicate() wrote nothing;
  // Refusal() says what the server answered.
  bool CommandRefused() const { return command_refused_; }
  const std::string& Refusal() const { return refusal_; }

  // Takes the output-base lock, waiting for another client when the
  // block_for_lock startup option says so. Returns the milliseconds spent
  // waiting (0 when the lock was free). Ends the process with kBadArgv
  // when the lock is held and blocking is off, kLocalEnvironmentalError when
  // the lock file fails.
  uint64_t AcquireLock();

 protected:
  StrelLock lock_;
  bool connected_;
  bool command_refused_ = false;
  std::string refusal_;
};

// The one connection object of the process, created by the driver.
extern StrelServer* strel_server;

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_SERVER_H_
