// The floor of the client's own stack: one process that reads a running
// server's port and cookie files, makes one Ping over the same gRPC and
// protobuf libraries the client links, and exits. Whatever `quarn version`
// costs beyond this is the client's own work plus its Run call; with the
// word "version" after the output base the floor makes that Run call too
// (on the same channel, output copied to standard output), so that what
// remains beyond it is the client's own work alone.
//
// Like the client, it keeps its channel until the process ends and leaves
// through exit(): tearing the channel and gRPC's threads down costs several
// milliseconds that the client never pays.
//
//   floor_ping OUTPUT_BASE [version]
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "src/main/protobuf/command_server.grpc.pb.h"

namespace {

bool ReadWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *content = buffer.str();
  return true;
}

bool Ping(command_server::CommandServer::Stub* stub,
          const std::string& request_cookie,
          const std::string& response_cookie) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(10));
  command_server::PingRequest request;
  request.set_cookie(request_cookie);
  command_server::PingResponse response;
  grpc::Status status = stub->Ping(&context, request, &response);
  if (!status.ok() || response.cookie() != response_cookie) {
    std::fprintf(stderr, "floor_ping: ping failed: %s\n",
                 status.error_message().c_str());
    return false;
  }
  return true;
}

// Runs one command word on the server, copying its standard output.
// Returns the command's exit code, or -1 when the call fails.
int Run(command_server::CommandServer::Stub* stub,
        const std::string& request_cookie, const char* command) {
  grpc::ClientContext context;
  command_server::RunRequest request;
  request.set_cookie(request_cookie);
  request.set_client_description("pid=" + std::to_string(getpid()));
  request.add_arg(command);
  std::unique_ptr<grpc::ClientReader<command_server::RunResponse>> reader(
      stub->Run(&context, request));
  command_server::RunResponse response;
  int exit_code = -1;
  while (reader->Read(&response)) {
    const std::string& out = response.standard_output();
    if (!out.empty() && write(STDOUT_FILENO, out.data(), out.size()) < 0) {
      return -1;
    }
    if (response.finished()) exit_code = response.exit_code();
  }
  return reader->Finish().ok() ? exit_code : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 ||
      (argc == 3 && std::strcmp(argv[2], "version") != 0)) {
    std::fprintf(stderr, "usage: floor_ping OUTPUT_BASE [version]\n");
    return 2;
  }
  const std::string server_dir = std::string(argv[1]) + "/server/";
  std::string address, request_cookie, response_cookie;
  if (!ReadWholeFile(server_dir + "command_port", &address) ||
      !ReadWholeFile(server_dir + "request_cookie", &request_cookie) ||
      !ReadWholeFile(server_dir + "response_cookie", &response_cookie)) {
    std::fprintf(stderr, "floor_ping: no running server in %s\n", argv[1]);
    return 1;
  }
  // The channel target takes the same literal form as the client's, so
  // neither goes through the name resolver.
  const std::string target =
      (address.compare(0, 1, "[") == 0 ? "ipv6:" : "ipv4:") + address;
  // Owned until exit, as the client's connection object is.
  command_server::CommandServer::Stub* stub =
      command_server::CommandServer::NewStub(
          grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))
          .release();
  if (!Ping(stub, request_cookie, response_cookie)) std::exit(1);
  if (argc == 3 && Run(stub, request_cookie, argv[2]) != 0) std::exit(1);
  std::exit(0);
}
