// The floor of the client's own stack: one process that reads a running
// server's port and cookie files, makes one Ping over the same gRPC and
// protobuf libraries the client links, and exits. Whatever `quarn version`
// costs beyond this is the client's own work.
//
//   floor_ping OUTPUT_BASE
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_ping OUTPUT_BASE\n");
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
  // Owned until exit, as the client's connection object is.
  auto* stub =
      command_server::CommandServer::NewStub(
          grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))
          .release();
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
    std::exit(1);
  }
  std::exit(0);
}
