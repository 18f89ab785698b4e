// Tests of the client's HTTP/2 receive window. The window is what bounds the
// output a slow reader leaves in the client, and it is set through an
// internal interface of gRPC, so a gRPC that stops consulting it would go
// unnoticed but for these: the client's own opening SETTINGS frame, read off
// a raw socket, must carry the fixed window, and a stream of many windows'
// worth of small messages must arrive whole and in order.
#include "src/main/cpp/grpc_receive_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_server_grpc.h"
#include "src/test/cpp/fake_command_server.h"

namespace strel {
namespace {

constexpr uint32_t kExpectedWindow = 2 << 20;
constexpr int kPatienceMs = 30000;
constexpr int kSettingsFrame = 4;
constexpr uint16_t kInitialWindowSize = 4;

// A listening socket on 127.0.0.1 that speaks no HTTP/2: the test reads
// what a client sends first.
class RawListener {
 public:
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~RawListener() {
    Close();
    if (fd_ >= 0) close(fd_);
  }

  void Close() {
    if (connection_ >= 0) close(connection_);
    connection_ = -1;
  }

  int port() const { return port_; }

  // Accepts one connection; false when none came within the patience.
  bool Accept() {
    pollfd listening = {fd_, POLLIN, 0};
    if (poll(&listening, 1, kPatienceMs) != 1) return false;
    connection_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
  }

  // Reads from the accepted connection until *data holds `bytes` bytes,
  // the peer stops or the patience runs out.
  void ReadUntil(size_t bytes, std::string* data) {
    while (data->size() < bytes) {
      pollfd readable = {connection_, POLLIN, 0};
      if (poll(&readable, 1, kPatienceMs) != 1) return;
      char buffer[4096];
      const ssize_t n = read(connection_, buffer, sizeof(buffer));
      if (n <= 0) return;
      data->append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  int connection_ = -1;
  int port_ = 0;
};

uint32_t BigEndian(const std::string& data, size_t at, size_t length) {
  uint32_t value = 0;
  for (size_t i = 0; i < length; i++) {
    value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  }
  return value;
}

// Reads the client's connection preface and SETTINGS frame and checks the
// initial window it offers.
void ReadClientSettings(RawListener* listener) {
  // The connection preface, then the client's SETTINGS frame.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const size_t header = preface.size();
  ASSERT_TRUE(listener->Accept()) << "the client never connected";
  std::string data;
  listener->ReadUntil(header + 9, &data);
  ASSERT_GE(data.size(), header + 9) << "the client sent too little";
  ASSERT_EQ(preface, data.substr(0, header));
  ASSERT_EQ(kSettingsFrame, static_cast<unsigned char>(data[header + 3]));
  const size_t end = header + 9 + BigEndian(data, header, 3);
  listener->ReadUntil(end, &data);
  ASSERT_GE(data.size(), end) << "the SETTINGS frame was cut short";
  std::map<uint16_t, uint32_t> settings;
  for (size_t at = header + 9; at + 6 <= end; at += 6) {
    settings[static_cast<uint16_t>(BigEndian(data, at, 2))] =
        BigEndian(data, at + 2, 4);
  }
  ASSERT_EQ(1u, settings.count(kInitialWindowSize))
      << "no initial window in the client's SETTINGS";
  EXPECT_EQ(kExpectedWindow, settings[kInitialWindowSize]);
}

TEST(GrpcReceiveWindowTest, TheClientOffersTheFixedWindowFromItsFirstFrame) {
  RawListener listener;
  ASSERT_NE(0, listener.port());
  std::shared_ptr<grpc::Channel> channel =
      OpenLoopbackChannel("127.0.0.1:" + std::to_string(listener.port()));
  ASSERT_NE(nullptr, channel);
  // A call in progress is what drives the connection; it fails once the
  // listener has closed the connection, unanswered.
  std::thread call([channel] {
    std::unique_ptr<command_server::CommandServer::Stub> stub =
        command_server::CommandServer::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(kPatienceMs));
    command_server::PingRequest request;
    command_server::PingResponse response;
    stub->Ping(&context, request, &response);
  });
  ReadClientSettings(&listener);
  listener.Close();
  call.join();
}

TEST(GrpcReceiveWindowTest, ManyWindowsOfSmallMessagesArriveWholeAndInOrder) {
  strel_test::FakeCommandServer server;
  const int port = server.Start();
  ASSERT_NE(0, port);
  // 16 windows' worth of 64 KiB messages, each one different.
  constexpr size_t kMessageBytes = 64 << 10;
  const size_t messages = 16 * kExpectedWindow / kMessageBytes;
  std::vector<strel_test::FakeCommandServer::Step> script;
  std::string expected;
  for (size_t i = 0; i < messages; i++) {
    std::string out(kMessageBytes, static_cast<char>('a' + i % 26));
    out.replace(0, std::to_string(i).size(), std::to_string(i));
    expected += out;
    script.push_back(strel_test::FakeCommandServer::Send(
        strel_test::FakeCommandServer::Response("c", out, "", "id")));
  }
  script.push_back(strel_test::FakeCommandServer::Send(
      strel_test::FakeCommandServer::Finished("c", 0, false)));
  server.SetScript(script);

  std::shared_ptr<grpc::Channel> channel =
      OpenLoopbackChannel("127.0.0.1:" + std::to_string(port));
  ASSERT_NE(nullptr, channel);
  std::unique_ptr<command_server::CommandServer::Stub> stub =
      command_server::CommandServer::NewStub(channel);
  grpc::ClientContext context;
  command_server::RunRequest request;
  request.add_arg("stream");
  std::unique_ptr<grpc::ClientReader<command_server::RunResponse>> reader =
      stub->Run(&context, request);
  std::string received;
  command_server::RunResponse response;
  bool finished = false;
  while (reader->Read(&response)) {
    received += response.standard_output();
    finished = finished || response.finished();
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_TRUE(finished);
  ASSERT_EQ(expected.size(), received.size());
  EXPECT_TRUE(expected == received) << "the bytes differ";
  EXPECT_TRUE(server.script_completed());
}

}  // namespace
}  // namespace strel
