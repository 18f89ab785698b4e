// The socket probe of a loopback port. A non-blocking connect: on loopback
// the kernel answers at once, with a completed connection when a socket
// listens and with a refusal when none does; only a listener whose backlog
// is full leaves the attempt pending, which is no verdict.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/main/cpp/strel_loopback.h"

namespace strel {

namespace {

// Starts a non-blocking connection of fd to address; the connect's errno
// (0 when it completed at once).
int StartConnect(int fd, const LoopbackAddress& address) {
  int result;
  if (address.ipv6) {
    sockaddr_in6 peer;
    memset(&peer, 0, sizeof peer);
    peer.sin6_family = AF_INET6;
    peer.sin6_addr = in6addr_loopback;
    peer.sin6_port = htons(static_cast<uint16_t>(address.port));
    result = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } else {
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<uint16_t>(address.port));
    result = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  return result == 0 ? 0 : errno;
}

PortProbe VerdictOf(int error) {
  if (error == 0) return PortProbe::kAccepted;
  if (error == ECONNREFUSED) return PortProbe::kRefused;
  return PortProbe::kUnknown;
}

// Waits for a pending connection of fd to end; its errno, or EINPROGRESS
// when it did not end within wait_milliseconds.
int AwaitConnect(int fd, unsigned int wait_milliseconds) {
  pollfd watched = {fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&watched, 1, static_cast<int>(wait_milliseconds));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return EINPROGRESS;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno;
  }
  return error;
}

}  // namespace

PortProbe ProbeLoopbackPort(const LoopbackAddress& address,
                            unsigned int wait_milliseconds) {
  const int fd = socket(address.ipv6 ? AF_INET6 : AF_INET,
                        SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return PortProbe::kUnknown;
  int error = StartConnect(fd, address);
  if (error == EINPROGRESS) error = AwaitConnect(fd, wait_milliseconds);
  close(fd);
  return VerdictOf(error);
}

}  // namespace strel
