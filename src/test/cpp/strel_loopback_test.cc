// Tests of the loopback address a server publishes and of the probe that
// tells a closed port from a listening one. The parser reads a file the
// server wrote, so its refusals matter as much as what it accepts; the
// probe runs against real sockets, because its verdict is what decides
// between waiting for a server and killing it.
#include "src/main/cpp/strel_loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace strel {
namespace {

TEST(ParseLoopbackAddressTest, Table) {
  struct Row {
    const char* name;
    std::string text;
    bool parsed;
    bool ipv6;
    int port;
  };
  const Row rows[] = {
      {"IPv4", "127.0.0.1:8080", true, false, 8080},
      {"IPv6 short", "[::1]:1", true, true, 1},
      {"IPv6 long", "[0:0:0:0:0:0:0:1]:65535", true, true, 65535},
      {"port 0", "127.0.0.1:0", false, false, 0},
      {"port above 65535", "127.0.0.1:65536", false, false, 0},
      {"six digits", "127.0.0.1:012345", false, false, 0},
      {"absurd port", "127.0.0.1:" + std::string(4096, '9'), false, false, 0},
      {"negative", "127.0.0.1:-1", false, false, 0},
      {"plus sign", "127.0.0.1:+80", false, false, 0},
      {"leading blank", "127.0.0.1: 80", false, false, 0},
      {"trailing newline", "127.0.0.1:80\n", false, false, 0},
      {"trailing NUL", std::string("127.0.0.1:80\0", 13), false, false, 0},
      {"no port", "127.0.0.1:", false, false, 0},
      {"longer IPv4 address", "127.0.0.10:80", false, false, 0},
      {"host name", "localhost:80", false, false, 0},
      {"scheme", "ipv4:127.0.0.1:80", false, false, 0},
      {"other address", "10.0.0.1:80", false, false, 0},
      {"empty", "", false, false, 0},
  };
  for (const Row& row : rows) {
    LoopbackAddress address;
    address.port = -7;
    EXPECT_EQ(row.parsed, ParseLoopbackAddress(row.text, &address))
        << "row: " << row.name;
    if (row.parsed) {
      EXPECT_EQ(row.ipv6, address.ipv6) << "row: " << row.name;
      EXPECT_EQ(row.port, address.port) << "row: " << row.name;
    } else {
      EXPECT_EQ(-7, address.port) << "row: " << row.name << " changed *out";
    }
  }
}

// A TCP socket bound to a free loopback port, listening or not. Bound but
// not listening, the port refuses connections and no other process can take
// it meanwhile, so the refusal is the socket's own.
class LoopbackSocket {
 public:
  LoopbackSocket(bool ipv6, bool listening, int backlog = 16) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int bound;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      bound = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (bound != 0 || (listening && listen(fd_, backlog) != 0)) {
      Close();
      return;
    }
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
      Close();
      return;
    }
    address_.ipv6 = ipv6;
    address_.port =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&name)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&name)->sin_port);
  }
  ~LoopbackSocket() { Close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const LoopbackAddress& address() const { return address_; }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  LoopbackAddress address_;
};

// A listener that accepts nothing is still accepted by the kernel (a hung
// server looks so); a bound port without a listener is refused (a server
// that closed its port looks so). On both address families.
TEST(ProbeLoopbackPortTest, ListeningAcceptsClosedRefuses) {
  struct Row {
    const char* name;
    bool ipv6;
    bool listening;
    PortProbe expected;
  };
  const Row rows[] = {
      {"IPv4 listener", false, true, PortProbe::kAccepted},
      {"IPv4 closed", false, false, PortProbe::kRefused},
      {"IPv6 listener", true, true, PortProbe::kAccepted},
      {"IPv6 closed", true, false, PortProbe::kRefused},
  };
  for (const Row& row : rows) {
    LoopbackSocket target(row.ipv6, row.listening);
    if (!target.ok()) {
      ASSERT_TRUE(row.ipv6) << "row: " << row.name;
      continue;  // this host has no IPv6 loopback
    }
    EXPECT_EQ(row.expected, ProbeLoopbackPort(target.address(), 10000))
        << "row: " << row.name;
  }
}

}  // namespace
}  // namespace strel
