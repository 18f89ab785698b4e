// The gRPC side of the client's handle on its server: the loopback
// channel, the Run request, the stream of one command and GrpcStrelServer.
// Kept apart from strel_server.h so that only the files that speak the
// protocol compile against gRPC and the generated protocol code.
#ifndef QUARN_SRC_MAIN_CPP_STREL_SERVER_GRPC_H_
#define QUARN_SRC_MAIN_CPP_STREL_SERVER_GRPC_H_

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/main/cpp/run_response_wire.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/util/file.h"
#include "src/main/protobuf/command_server.grpc.pb.h"

namespace strel {

// A channel to the server at `address`, the text of command_port, or null
// when the address is not a literal on the loopback interface (the only
// place a server may listen): no proxy may stand between client and server,
// since the traffic carries the cookies, and no retries, since a broken Run
// must be reported, not replayed.
std::shared_ptr<grpc::Channel> OpenLoopbackChannel(const std::string& address);

struct GlobalVariables;
class OptionProcessor;
class StartupOptions;

// The trailer, and its value, with which a server ends a Run call whose
// command it refused before starting anything of it (because it is
// stopping): only such a command may go to another server.
constexpr char kRefusalTrailer[] = "quarn-refused";
constexpr char kRefusalNotStarted[] = "not-started";

// Whether a call's trailing metadata carries the refusal marker.
bool CarriesRefusalMarker(
    const std::multimap<grpc::string_ref, grpc::string_ref>& trailers);

// ---- The steps of one command ------------------------------------------
//
// Communicate builds the request, copies the responses one by one and then
// finishes the call; each step is a function of its own so that it can be
// tried against a scripted server without the rest.

// The words a command's Run request carries: the command name followed by
// the logging arguments (only when there is a command name), then the
// command's own arguments.
std::vector<std::string> CommandWords(const OptionProcessor& option_processor);

// The Run request that asks for words to be run: with the request cookie,
// the block_for_lock startup option, this client's "pid=" description, and
// the invocation policy when one was given and is not empty.
command_server::RunRequest BuildRunRequest(
    const std::string& request_cookie, const StartupOptions& options,
    const std::vector<std::string>& words);

// The Run request that asks the server to shut down.
command_server::RunRequest BuildShutdownRequest(
    const std::string& request_cookie, const StartupOptions& options);

// Follows the Run stream of one command: checks each response's cookie,
// copies its output to the client's standard output and error, and keeps
// what decides the command's result.
class CommandStream {
 public:
  explicit CommandStream(const std::string& response_cookie);

  // What the caller is to do after one response was taken.
  struct Effects {
    // The response carried another cookie: stop reading and end with
    // kInternalError; the peer is not to be trusted or waited for.
    bool abandon = false;
    // A write to the client's own output just failed for the first time:
    // the command's output is lost, so the command is to be cancelled.
    bool cancel = false;
    // The first non-empty command id the server sent, given only once.
    std::string command_id;
  };

  // Takes one response. Writes the late-message warning (once), the
  // invalid-cookie message and the broken-output message to standard error.
  Effects Take(const RunResponseView& response);

  // Whether the server said it will exit after this command.
  bool termination_expected() const { return termination_expected_; }

  // Whether the command of a call that ended with status never started, so
  // that it may be sent to another server: not one response arrived, the
  // call was unavailable, and either the server said so with the refusal
  // trailer (refusal_marked; a stopping server sets it only on a command it
  // refused before starting anything of it), or gRPC found no connection
  // to send the request on, or the server's HTTP/2 GOAWAY said it will not
  // process the call. Any other end, a connection closed or reset under
  // the call above all, says nothing about whether the command started, so
  // it is reported and never sent again.
  bool RefusedBeforeStart(const grpc::Status& status,
                          bool refusal_marked) const;

  // The exit code the client ends with once the call ended with status:
  // the abrupt-exit code when the call failed or no response said the
  // command finished (with a message naming the log file), then
  // kLocalEnvironmentalError when the output could not be written, else
  // the server's exit code. A code outside 0..255 becomes kInternalError.
  unsigned int Finish(const grpc::Status& status,
                      const GlobalVariables& globals) const;

 private:
  // One of the client's own output streams. Once a write fails the stream
  // takes no more bytes: what reached the file stays an exact prefix of the
  // output, even if space is freed later.
  struct Output {
    bool is_stdout;
    const char* name;
    bool failed;
    int error;  // errno of the failed write; EPIPE for a broken pipe
  };

  // After an end without a finished message: says that the command is not
  // run again, and whether it had started (its command id had arrived) or
  // may have.
  void SayWhetherTheCommandStarted() const;

  // Copies bytes to output; false when this write failed.
  static bool CopyTo(const std::vector<ByteRun>& data, Output* output);

  const std::string response_cookie_;
  Output out_;
  Output err_;
  bool finished_ = false;
  bool warned_late_ = false;
  bool output_broken_ = false;
  bool id_seen_ = false;
  bool received_any_ = false;
  int exit_code_ = -1;
  bool termination_expected_ = false;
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
  // ends the process with kLocalEnvironmentalError when the pipe cannot be
  // created.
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
  // STOP_THREAD. Ends the process with kInternalError if the pipe fails.
  void CancelThread();

  // What follows the stream's last response: waiting for a server that
  // said it will exit, stopping the cancel thread and deciding the result.
  unsigned int FinishCommand(grpc::ClientContext* context,
                             grpc::ClientReader<grpc::ByteBuffer>* reader,
                             const CommandStream& stream,
                             std::thread* cancel_thread);

  // Ends the stream of a command whose server cannot be trusted or waited
  // for any more (a wrong cookie, a malformed message): the cancel thread
  // stopped, the call cancelled, kInternalError.
  unsigned int AbandonCommand(grpc::ClientContext* context,
                              std::thread* cancel_thread);

  // Makes one Cancel call for command_id_, holding cancel_mutex_ for the
  // whole call; reports a failed call on standard error.
  void SendCancelMessage();

  // Writes the action's byte to pipe_; usable inside a signal handler.
  void SendAction(CancelThreadAction action);

  // The connection stub_ speaks on; the Run stream reads its responses
  // through it as the bytes that arrived (run_response_wire.h).
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<command_server::CommandServer::Stub> stub_;
  std::string request_cookie_;
  std::string response_cookie_;
  std::string command_id_;
  std::mutex cancel_mutex_;
  int connect_timeout_secs_;
  std::unique_ptr<strel_util::IPipe> pipe_;
};

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_SERVER_GRPC_H_
