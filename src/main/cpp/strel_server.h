// The client's handle on the server of its output base: it holds the
// output-base lock, finds and verifies a running server, sends it one
// command, copies the streamed output to the client's own streams, forwards
// interrupts as cancellation requests and shuts the server down when asked.
// GrpcStrelServer is the one implementation; it speaks the CommandServer
// gRPC protocol on the loopback interface.
#ifndef QUARN_SRC_MAIN_CPP_STREL_SERVER_H_
#define QUARN_SRC_MAIN_CPP_STREL_SERVER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/main/cpp/strel_util.h"
#include "src/main/cpp/util/file.h"
#include "src/main/protobuf/command_server.grpc.pb.h"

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
  // end with: the server's, 36 when the client could not write its own
  // standard output or error (a broken pipe, a full disk, an I/O error; the
  // command is then cancelled), 37 for a wrong response cookie or for a
  // server exit code outside 0..255, or the abrupt-exit code when the server
  // ended the call without one. Releases the output-base lock once the call is
  // under way. Requires Connected() and globals->server_pid > 0. Ends the
  // process with exit code 37 if the cancel thread loses its pipe.
  virtual unsigned int Communicate() = 0;

  // Asks the server to shut down and waits for its process to end, killing
  // it if it does not within kPostShutdownGracePeriodSeconds (the kill ends
  // the client with exit code 36 if even that fails). Requires Connected();
  // afterwards Connected() is false.
  virtual void KillRunningServer() = 0;

  // Asks for the running command to be cancelled. Safe inside a signal
  // handler: it is one write of one byte. Requires Connected().
  virtual void Cancel() = 0;

  // Whether Connect() succeeded and no kill or disconnect happened since.
  bool Connected() const { return connected_; }

  // Takes the output-base lock, waiting for another client when the
  // block_for_lock startup option says so. Returns the milliseconds spent
  // waiting (0 when the lock was free). Ends the process with exit code 2
  // when the lock is held and blocking is off, 36 when the lock file fails.
  uint64_t AcquireLock();

 protected:
  StrelLock lock_;
  bool connected_;
};

// The messages sent to the cancel thread, each as exactly one byte.
enum CancelThreadAction : char {
  STOP_THREAD = 1,
  CANCEL_COMMAND = 2,
  COMMAND_ID_READY = 3
};

class GrpcStrelServer : public StrelServer {
 public:
  // Silences the gRPC library's own logging and creates the cancel pipe;
  // ends the process with exit code 36 when the pipe cannot be created.
  explicit GrpcStrelServer(int connect_timeout_secs);
  ~GrpcStrelServer() override;

  bool Connect() override;
  void Disconnect() override;
  unsigned int Communicate() override;
  void KillRunningServer() override;
  void Cancel() override;

 private:
  // Pings the server through stub with the connect-timeout deadline; true
  // when the call succeeded and the server answered with the response
  // cookie.
  bool TryConnect(command_server::CommandServer::Stub* stub);

  // The cancel thread's body: acts on the bytes read from pipe_ until
  // STOP_THREAD. Ends the process with exit code 37 if the pipe fails.
  void CancelThread();

  // Makes one Cancel call for command_id_, holding cancel_mutex_ for the
  // whole call; reports a failed call on standard error.
  void SendCancelMessage();

  // Writes the action's byte to pipe_; usable inside a signal handler.
  void SendAction(CancelThreadAction action);

  std::unique_ptr<command_server::CommandServer::Stub> stub_;
  std::string request_cookie_;
  std::string response_cookie_;
  std::string command_id_;
  std::mutex cancel_mutex_;
  int connect_timeout_secs_;
  std::unique_ptr<strel_util::IPipe> pipe_;
};

// The one connection object of the process, created by the driver.
extern StrelServer* strel_server;

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_SERVER_H_
