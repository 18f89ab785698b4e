// The gRPC connection to the server of this output base: finding and
// verifying a running server, sending it the command, copying the streamed
// output, forwarding cancellation requests from the cancel thread, and
// shutting the server down.
#include "src/main/cpp/strel_server.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/grpc_receive_window.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/run_response_wire.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/strel_loopback.h"
#include "src/main/cpp/strel_output.h"
#include "src/main/cpp/strel_server_grpc.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/utf8.h"

namespace strel {

StrelServer* strel_server = nullptr;

namespace {

// gRPC's core would otherwise print its own diagnostics on the client's
// standard error, which belongs to the command's output.
void DiscardGrpcLog(gpr_log_func_args* /*args*/) {}

// The same holds for protobuf's own lines, for instance about a string field
// that is not UTF-8: the client reports such conditions in its own words.
void DiscardProtobufLog(google::protobuf::LogLevel /*level*/,
                        const char* /*filename*/, int /*line*/,
                        const std::string& /*message*/) {}

// The channel target for an address accepted from command_port: the
// address literal under gRPC's ipv4: or ipv6: scheme, which parses it in
// place, where the bare form would go through the name resolver and its
// threads for an address that needs no resolving.
std::string LiteralTarget(const std::string& address) {
  return (address[0] == '[' ? "ipv6:" : "ipv4:") + address;
}

std::chrono::system_clock::time_point DeadlineInSeconds(int seconds) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

// The HTTP/2 receive window, of the connection and of the Run stream alike:
// what the server may send ahead of what the client has written out, so
// it bounds the output held in the client when its reader is slow. 2 MiB
// keeps the stream full from a server sending 64 KiB messages (2.1 GB/s
// on loopback, the same as gRPC's own bandwidth probe, which let the window
// grow to 32 MiB) or 1 MiB ones, with a peak of about 15 MB behind a reader
// that pauses; 4 MiB bought no more speed for 21 MB.
constexpr int kReceiveWindowBytes = 2 << 20;

// The largest RunResponse the client accepts. The protocol sets no limit,
// but gRPC's default of 4 MiB would end a command whose server sends more
// in one message as "terminated abruptly". Unlimited is not chosen because a
// message is held whole in memory, as received, before any of it is written
// out, so the limit is what bounds the client's memory for one message
// (strel_server_test measures the peak for 32 MiB). 64 MiB is far above
// what a server sends at once.
constexpr int kMaxReceiveMessageBytes = 64 << 20;

// Channel settings for a plain-text connection to a local process: no proxy
// may stand between client and server (the traffic carries the cookies),
// and the library's retry machinery, which buffers every streamed message
// until the call commits, buys nothing on loopback: Connect is retried by
// its caller, and a broken Run must be reported, not replayed. Each setting
// costs every command some of gRPC's start-up work, so there are no more.
grpc::ChannelArguments LoopbackChannelArguments() {
  static const bool window_fixed = FixGrpcReceiveWindow(kReceiveWindowBytes);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  if (!window_fixed) {
    // Without a fixed window only turning the probe off bounds the memory,
    // at about half a pipe's speed for a server's small messages.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  }
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  return args;
}

// Says once that the command's output cannot be written and why. A reader
// that went away (`quarn info | head -1`) is no fault to report: the user
// stopped reading on purpose, and the ending (SIGPIPE, or exit code 36 when
// SIGPIPE is ignored) already tells a script what happened.
void ReportBrokenOutput(const char* stream_name, int error) {
  if (error == EPIPE) return;
  errno = error;
  fprintf(stderr, "\nCannot write to %s %s; exiting...\n\n", stream_name,
          strel_util::GetLastErrorString().c_str());
}

// The server's exit code becomes the client's; only 0..255 survive exit()
// unchanged, and anything else could turn into 0 (256) or a code the server
// never meant (300 into 44). A code outside that range is therefore an
// internal error: the client says so and ends with kInternalError.
int ClientExitCodeFor(int server_exit_code) {
  if (server_exit_code >= 0 && server_exit_code <= 255) {
    return server_exit_code;
  }
  fprintf(stderr,
          "\nServer reported exit code %d, which is outside 0..255; exiting "
          "with %d (internal error)\n",
          server_exit_code, strel_util::kInternalError);
  return strel_util::kInternalError;
}

// The Run call's full name, as the generated stub names it.
std::string RunMethodName() {
  return std::string("/") + command_server::CommandServer::service_full_name() +
         "/Run";
}

// The pieces a received message is held in, as runs of bytes; `slices`
// keeps them alive.
std::vector<ByteRun> PiecesOf(const std::vector<grpc::Slice>& slices) {
  std::vector<ByteRun> pieces;
  pieces.reserve(slices.size());
  for (const grpc::Slice& slice : slices) {
    pieces.push_back(
        ByteRun{reinterpret_cast<const char*>(slice.begin()), slice.size()});
  }
  return pieces;
}

std::string ServerDirectory() {
  return strel_util::JoinPath(globals->options->output_base, kServerDirectory);
}

// The fields every Run request carries, whatever it asks for.
command_server::RunRequest RunRequestFrom(const std::string& request_cookie,
                                          const StartupOptions& options,
                                          const std::string& description) {
  command_server::RunRequest request;
  request.set_cookie(request_cookie);
  request.set_block_for_lock(options.block_for_lock);
  request.set_client_description("pid=" + GetProcessIdAsString() + description);
  return request;
}

}  // namespace

std::shared_ptr<grpc::Channel> OpenLoopbackChannel(const std::string& address) {
  if (!HasLoopbackPrefix(address)) {
    return nullptr;
  }
  return grpc::CreateCustomChannel(LiteralTarget(address),
                                   grpc::InsecureChannelCredentials(),
                                   LoopbackChannelArguments());
}

StrelServer::StrelServer() : connected_(false) { lock_.lock_fd = -1; }

StrelServer::~StrelServer() {}

uint64_t StrelServer::AcquireLock() {
  const StartupOptions* options = globals->options;
  // The first lock is taken in the output base the set-up judged; a lock
  // taken again later walks to it anew.
  const int judged_base_fd = globals->output_base_fd;
  globals->output_base_fd = -1;
  return strel::AcquireLockInJudgedBase(options->output_base, judged_base_fd,
                                        options->batch, options->block_for_lock,
                                        &lock_);
}

GrpcStrelServer::GrpcStrelServer(int connect_timeout_secs)
    : connect_timeout_secs_(connect_timeout_secs) {
  gpr_set_log_function(DiscardGrpcLog);
  google::protobuf::SetLogHandler(DiscardProtobufLog);
  pipe_ = strel_util::CreatePipe();
  if (pipe_ == nullptr) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Couldn't create pipe");
  }
}

GrpcStrelServer::~GrpcStrelServer() {}

bool GrpcStrelServer::TryConnect(command_server::CommandServer::Stub* stub) {
  grpc::ClientContext context;
  context.set_deadline(DeadlineInSeconds(connect_timeout_secs_));

  command_server::PingRequest request;
  command_server::PingResponse response;
  request.set_cookie(request_cookie_);

  debug_log("Trying to connect to server (timeout: %d secs)...",
            connect_timeout_secs_);
  grpc::Status status = stub->Ping(&context, request, &response);
  if (!status.ok() || response.cookie() != response_cookie_) {
    debug_log("Connection to server failed: %s",
              status.error_message().c_str());
    return false;
  }
  return true;
}

bool GrpcStrelServer::Connect() {
  strel_util::CheckInvariant(!connected_, "Connect() while connected");
  const std::string server_dir = ServerDirectory();

  std::string port;
  if (!ReadServerFile(strel_util::JoinPath(server_dir, kCommandPortFile), &port,
                      0)) {
    return false;
  }
  std::shared_ptr<grpc::Channel> channel = OpenLoopbackChannel(port);
  if (channel == nullptr) {
    return false;
  }
  if (!ReadServerFile(strel_util::JoinPath(server_dir, kRequestCookieFile),
                      &request_cookie_, 0)) {
    return false;
  }
  if (!ReadServerFile(strel_util::JoinPath(server_dir, kResponseCookieFile),
                      &response_cookie_, 0)) {
    return false;
  }
  // A cookie travels in a string field, which protobuf will neither send nor
  // accept unless it is UTF-8: such a cookie can never match, so it is as
  // wrong as any other and not worth a call.
  if (!strel_util::IsValidUtf8(request_cookie_) ||
      !strel_util::IsValidUtf8(response_cookie_)) {
    debug_log("Connection to server failed: a cookie is not UTF-8 text");
    return false;
  }

  int server_pid = GetServerPid(server_dir);
  if (server_pid < 0) {
    return false;
  }
  if (!VerifyServerProcess(server_pid, globals->options->output_base)) {
    return false;
  }

  std::unique_ptr<command_server::CommandServer::Stub> stub(
      command_server::CommandServer::NewStub(channel));
  if (!TryConnect(stub.get())) {
    return false;
  }
  stub_ = std::move(stub);
  channel_ = std::move(channel);
  connected_ = true;
  globals->server_pid = server_pid;
  return true;
}

void GrpcStrelServer::Disconnect() {
  strel_util::CheckInvariant(connected_, "Disconnect() while not connected");
  stub_.reset();
  channel_.reset();
  request_cookie_.clear();
  response_cookie_.clear();
  connected_ = false;
}

std::vector<std::string> CommandWords(const OptionProcessor& option_processor) {
  std::vector<std::string> words;
  const std::string command = option_processor.GetCommand();
  if (!command.empty()) {
    words.push_back(command);
    AddLoggingArgs(&words);
  }
  const std::vector<std::string> command_args =
      option_processor.GetCommandArguments();
  words.insert(words.end(), command_args.begin(), command_args.end());
  return words;
}

command_server::RunRequest BuildRunRequest(
    const std::string& request_cookie, const StartupOptions& options,
    const std::vector<std::string>& words) {
  command_server::RunRequest request =
      RunRequestFrom(request_cookie, options, "");
  for (const std::string& word : words) {
    request.add_arg(word);
  }
  if (options.invocation_policy.has_value() &&
      !options.invocation_policy->empty()) {
    request.set_invocation_policy(*options.invocation_policy);
  }
  return request;
}

command_server::RunRequest BuildShutdownRequest(
    const std::string& request_cookie, const StartupOptions& options) {
  command_server::RunRequest request =
      RunRequestFrom(request_cookie, options, " (for shutdown)");
  request.add_arg("shutdown");
  return request;
}

CommandStream::CommandStream(const std::string& response_cookie)
    : response_cookie_(response_cookie),
      out_{true, "standard output", false, 0},
      err_{false, "standard error", false, 0} {}

bool CommandStream::CopyTo(const std::vector<ByteRun>& data, Output* output) {
  if (data.empty() || output->failed) {
    return true;
  }
  if (WriteRunsToStdOutErr(data, output->is_stdout) == strel_util::WRITE_OK) {
    return true;
  }
  output->failed = true;
  output->error = errno;
  return false;
}

CommandStream::Effects CommandStream::Take(const RunResponseView& response) {
  Effects effects;
  received_any_ = true;
  if (finished_ && !warned_late_) {
    fprintf(stderr, "\nServer returned messages after reporting exit code\n");
    warned_late_ = true;
  }

  if (response.cookie != response_cookie_) {
    fprintf(stderr, "\nServer response cookie invalid, exiting\n");
    effects.abandon = true;
    return effects;
  }

  if (response.finished) {
    exit_code_ = response.exit_code;
    termination_expected_ = response.termination_expected;
    finished_ = true;
  }

  // A stream the client cannot write to (a reader gone, a full disk, an
  // I/O error) loses the command's output, so the command is cancelled
  // and the client ends with kLocalEnvironmentalError whatever the server
  // reports.
  const Output* broken = nullptr;
  if (!CopyTo(response.standard_output, &out_)) {
    broken = &out_;
  }
  if (!CopyTo(response.standard_error, &err_)) {
    broken = &err_;
  }
  if (broken != nullptr && !output_broken_) {
    output_broken_ = true;
    ReportBrokenOutput(broken->name, broken->error);
    effects.cancel = true;
  }

  if (!id_seen_ && !response.command_id.empty()) {
    id_seen_ = true;
    effects.command_id = response.command_id;
  }
  return effects;
}

bool CarriesRefusalMarker(
    const std::multimap<grpc::string_ref, grpc::string_ref>& trailers) {
  const auto range = trailers.equal_range(kRefusalTrailer);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == kRefusalNotStarted) return true;
  }
  return false;
}

namespace {

// The texts with which gRPC fails a call that never reached a server: it
// found no connection to send it on (the channel's connection was gone and
// a new one was refused), or the server's HTTP/2 GOAWAY said that it will
// not process this stream (the stream began after the last one the server
// took, or had not been sent at all). Either comes before the server saw a
// byte of the call.
constexpr const char* kNotSentTexts[] = {
    "failed to connect to all addresses",
    "GOAWAY received",
};

}  // namespace

bool CommandStream::RefusedBeforeStart(const grpc::Status& status,
                                       bool refusal_marked) const {
  if (received_any_ || status.error_code() != grpc::StatusCode::UNAVAILABLE) {
    return false;
  }
  if (refusal_marked) return true;
  for (const char* text : kNotSentTexts) {
    if (strel_util::starts_with(status.error_message(), text)) return true;
  }
  return false;
}

void CommandStream::SayWhetherTheCommandStarted() const {
  fputs(id_seen_ ? "The command had started when the server went away; it "
                   "is not run again.\n"
                 : "The command may have started before the server went "
                   "away; it is not run again.\n",
        stderr);
}

unsigned int CommandStream::Finish(const grpc::Status& status,
                                   const GlobalVariables& globals) const {
  if (!status.ok()) {
    fprintf(stderr,
            "\nServer terminated abruptly (error code: %d, error message: "
            "'%s', log file: '%s')\n\n",
            static_cast<int>(status.error_code()),
            status.error_message().c_str(), globals.jvm_log_file.c_str());
    if (!finished_) SayWhetherTheCommandStarted();
    return ClientExitCodeFor(GetExitCodeForAbruptExit(globals));
  }
  if (!finished_) {
    fprintf(stderr,
            "\nServer finished RPC without an explicit exit code (log file: "
            "'%s')\n\n",
            globals.jvm_log_file.c_str());
    SayWhetherTheCommandStarted();
    return ClientExitCodeFor(GetExitCodeForAbruptExit(globals));
  }
  if (output_broken_) {
    return strel_util::kLocalEnvironmentalError;
  }
  return ClientExitCodeFor(exit_code_);
}

unsigned int GrpcStrelServer::Communicate() {
  strel_util::CheckInvariant(connected_, "Communicate() while not connected");
  strel_util::CheckInvariant(globals->server_pid > 0,
                             "Communicate() without a server pid");
  command_refused_ = false;
  refusal_.clear();
  const command_server::RunRequest request =
      BuildRunRequest(request_cookie_, *globals->options,
                      CommandWords(*globals->option_processor));

  // The responses are read as the bytes that arrived, not as protobuf
  // messages, so that their output is written out from where gRPC received
  // it (run_response_wire.h).
  grpc::ClientContext context;
  const grpc::internal::RpcMethod run_method(
      RunMethodName().c_str(), grpc::internal::RpcMethod::SERVER_STREAMING,
      channel_);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          channel_.get(), run_method, &context, request));

  // The server has the command now; another client may take the output
  // base while it runs.
  ReleaseLock(&lock_);

  std::thread cancel_thread(&GrpcStrelServer::CancelThread, this);

  CommandStream stream(response_cookie_);
  grpc::ByteBuffer message;
  std::vector<grpc::Slice> slices;
  RunResponseView response;
  while (reader->Read(&message)) {
    if (!message.Dump(&slices).ok() ||
        !ParseRunResponse(PiecesOf(slices), &response)) {
      fprintf(stderr, "\nServer response could not be parsed, exiting\n");
      return AbandonCommand(&context, &cancel_thread);
    }
    const CommandStream::Effects effects = stream.Take(response);
    // The message's memory goes back before the next one is awaited.
    response = RunResponseView();
    slices.clear();
    message.Clear();
    if (effects.abandon) {
      return AbandonCommand(&context, &cancel_thread);
    }
    if (effects.cancel) {
      Cancel();
    }
    if (!effects.command_id.empty()) {
      std::lock_guard<std::mutex> lock(cancel_mutex_);
      command_id_ = effects.command_id;
      SendAction(COMMAND_ID_READY);
    }
  }
  return FinishCommand(&context, reader.get(), stream, &cancel_thread);
}

unsigned int GrpcStrelServer::AbandonCommand(grpc::ClientContext* context,
                                             std::thread* cancel_thread) {
  SendAction(STOP_THREAD);
  cancel_thread->join();
  // Whatever else that peer sends is not to be trusted or waited for.
  context->TryCancel();
  return strel_util::kInternalError;
}

unsigned int GrpcStrelServer::FinishCommand(
    grpc::ClientContext* context, grpc::ClientReader<grpc::ByteBuffer>* reader,
    const CommandStream& stream, std::thread* cancel_thread) {
  if (stream.termination_expected()) {
    const std::string& output_base = globals->options->output_base;
    if (!AwaitServerProcessTermination(globals->server_pid, output_base,
                                       kPostShutdownGracePeriodSeconds)) {
      KillServerProcess(globals->server_pid, output_base);
    }
  }

  SendAction(STOP_THREAD);
  cancel_thread->join();

  const grpc::Status status = reader->Finish();
  // A server that answered the ping may be going away by the time the
  // command arrives (another client's shutdown, its idle time-out). It then
  // refuses the call before it starts anything, and says so; the command is
  // not lost but handed back, so that the caller can wait for that server
  // to end and start a new one.
  if (stream.RefusedBeforeStart(
          status, CarriesRefusalMarker(context->GetServerTrailingMetadata()))) {
    command_refused_ = true;
    refusal_ = status.error_message();
    connected_ = false;
    return strel_util::kInternalError;
  }
  return stream.Finish(status, *globals);
}

void GrpcStrelServer::KillRunningServer() {
  strel_util::CheckInvariant(connected_,
                             "KillRunningServer() while not connected");
  const StartupOptions* options = globals->options;
  const command_server::RunRequest request =
      BuildShutdownRequest(request_cookie_, *options);

  {
    // A server that never ends the shutdown stream must not hang the client:
    // after the grace period the wait below, and if need be the kill, take
    // over just as for a server that ended the stream but did not exit.
    grpc::ClientContext context;
    context.set_deadline(
        DeadlineInSeconds(static_cast<int>(kPostShutdownGracePeriodSeconds)));
    std::unique_ptr<grpc::ClientReader<command_server::RunResponse>> reader(
        stub_->Run(&context, request));
    command_server::RunResponse response;
    while (reader->Read(&response)) {
    }
  }

  if (globals->server_pid > 0 &&
      !AwaitServerProcessTermination(globals->server_pid, options->output_base,
                                     kPostShutdownGracePeriodSeconds)) {
    KillServerProcess(globals->server_pid, options->output_base);
  }
  connected_ = false;
}

void GrpcStrelServer::Cancel() {
  strel_util::CheckInvariant(connected_, "Cancel() while not connected");
  SendAction(CANCEL_COMMAND);
}

void GrpcStrelServer::SendAction(CancelThreadAction action) {
  char byte = action;
  if (!pipe_->Send(&byte, 1)) {
    SigPrintf("\nCould not interrupt server (cannot write to client pipe)\n\n");
  }
}

void GrpcStrelServer::CancelThread() {
  bool active = true;
  bool cancel_pending = false;
  bool id_known = false;
  while (active) {
    char byte;
    int error = strel_util::READ_OK;
    int bytes_read = pipe_->Receive(&byte, 1, &error);
    if (bytes_read < 0 && error == strel_util::READ_INTERRUPTED) {
      continue;
    }
    if (bytes_read != 1) {
      strel_util::pdie(strel_util::kInternalError,
                       "Cannot communicate with cancel thread");
    }
    switch (byte) {
      case STOP_THREAD:
        active = false;
        break;
      case CANCEL_COMMAND:
        if (id_known) {
          SendCancelMessage();
        } else {
          cancel_pending = true;
        }
        break;
      case COMMAND_ID_READY:
        id_known = true;
        if (cancel_pending) {
          SendCancelMessage();
          cancel_pending = false;
        }
        break;
      default:
        break;
    }
  }
}

void GrpcStrelServer::SendCancelMessage() {
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  command_server::CancelRequest request;
  request.set_cookie(request_cookie_);
  request.set_command_id(command_id_);

  grpc::ClientContext context;
  context.set_deadline(DeadlineInSeconds(kCancelDeadlineSeconds));
  command_server::CancelResponse response;
  grpc::Status status = stub_->Cancel(&context, request, &response);
  if (!status.ok()) {
    fprintf(stderr, "\nCould not interrupt server (%s)\n\n",
            status.error_message().c_str());
  }
}

}  // namespace strel
