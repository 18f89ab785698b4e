// The floor of the client's streaming: a server that answers every Run with
// a given number of bytes of standard output in 64 KiB messages, written
// as fast as the Run stream's flow control lets it, which is what a server
// forwarding a program's pipe sends. Timing `quarn exec` against it shows
// what the client and its channel settings cost apart from any real
// server's copying. Against a fast client it is this server's one serving
// thread that sets the pace: it makes one write a message, and on loopback
// each write also runs the receiving side's TCP processing.
//
// It takes over an output base whose own server has shut down (so that the
// install link and the recorded command line are in place) and publishes
// its address, cookies, process id and start time in the server directory,
// so that the client accepts it as the running server. Start it in the
// client's workspace: a server working anywhere else is replaced.
//
//   floor_stream OUTPUT_BASE BYTES
//
// It serves until it is killed or a client asks it to shut down.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "src/main/protobuf/command_server.grpc.pb.h"

namespace {

constexpr size_t kMessageBytes = 64 << 10;
constexpr char kRequestCookie[] = "floor-request";
constexpr char kResponseCookie[] = "floor-response";

bool WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

// Field 22 of /proc/self/stat, as the client compares it.
std::string OwnStartTime() {
  std::ifstream in("/proc/self/stat");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string stat = buffer.str();
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20; i++) fields >> field;
  return field;
}

class StreamingServer final : public command_server::CommandServer::Service {
 public:
  explicit StreamingServer(unsigned long long bytes) : bytes_(bytes) {}

  void AwaitShutdownRequest() {
    std::unique_lock<std::mutex> lock(mutex_);
    asked_.wait(lock, [this] { return shutdown_asked_; });
  }

  grpc::Status Ping(grpc::ServerContext* /*context*/,
                    const command_server::PingRequest* /*request*/,
                    command_server::PingResponse* response) override {
    response->set_cookie(kResponseCookie);
    return grpc::Status::OK;
  }

  grpc::Status Cancel(grpc::ServerContext* /*context*/,
                      const command_server::CancelRequest* /*request*/,
                      command_server::CancelResponse* /*response*/) override {
    return grpc::Status::OK;
  }

  grpc::Status Run(
      grpc::ServerContext* /*context*/,
      const command_server::RunRequest* request,
      grpc::ServerWriter<command_server::RunResponse>* writer) override {
    command_server::RunResponse response;
    response.set_cookie(kResponseCookie);
    if (request->arg_size() == 1 && request->arg(0) == "shutdown") {
      response.set_finished(true);
      response.set_termination_expected(true);
      writer->Write(response);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        shutdown_asked_ = true;
      }
      asked_.notify_all();
      return grpc::Status::OK;
    }
    response.set_command_id("floor");
    const std::string chunk(kMessageBytes, 'x');
    for (unsigned long long left = bytes_; left > 0;) {
      const size_t n = left < kMessageBytes ? left : kMessageBytes;
      response.set_standard_output(chunk.data(), n);
      if (!writer->Write(response)) return grpc::Status::OK;
      response.clear_command_id();
      left -= n;
    }
    response.clear_standard_output();
    response.set_finished(true);
    response.set_exit_code(0);
    writer->Write(response);
    return grpc::Status::OK;
  }

 private:
  const unsigned long long bytes_;
  std::mutex mutex_;
  std::condition_variable asked_;
  bool shutdown_asked_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_stream OUTPUT_BASE BYTES\n");
    return 2;
  }
  const std::string output_base = argv[1];
  const std::string server_dir = output_base + "/server/";
  StreamingServer service(std::strtoull(argv[2], nullptr, 10));
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "floor_stream: cannot listen\n");
    return 1;
  }
  // The port last: a client that finds it finds the rest in place.
  if (!WriteWholeFile(server_dir + "server.pid.txt",
                      std::to_string(getpid())) ||
      !WriteWholeFile(server_dir + "server.starttime", OwnStartTime()) ||
      !WriteWholeFile(server_dir + "request_cookie", kRequestCookie) ||
      !WriteWholeFile(server_dir + "response_cookie", kResponseCookie) ||
      !WriteWholeFile(server_dir + "command_port",
                      "127.0.0.1:" + std::to_string(port))) {
    std::fprintf(stderr, "floor_stream: cannot write the server files\n");
    return 1;
  }
  service.AwaitShutdownRequest();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  std::exit(0);
}
