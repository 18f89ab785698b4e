// The loopback addresses a server may advertise in command_port, and the one
// question the client asks of such an address without speaking the protocol:
// does anything still listen there? A server that has closed its port but
// whose process lives on is leaving; one that still listens but does not
// answer is hung. The client waits for the first and kills the second, so it
// must be able to tell them apart. The address forms and their parsing are
// in strel_loopback.cc, the socket probe in strel_loopback_posix.cc.
//
// Covered by src/test/cpp/strel_loopback_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_LOOPBACK_H_
#define QUARN_SRC_MAIN_CPP_STREL_LOOPBACK_H_

#include <string>

namespace strel {

// The only host forms a server may advertise, each followed by the port:
// the connection never leaves the loopback interface, so a name or another
// address in command_port is not accepted.
constexpr const char* kLoopbackAddressPrefixes[] = {
    "127.0.0.1:", "[0:0:0:0:0:0:0:1]:", "[::1]:"};

// A loopback TCP endpoint.
struct LoopbackAddress {
  bool ipv6 = false;
  int port = 0;
};

// True when address begins with one of kLoopbackAddressPrefixes.
bool HasLoopbackPrefix(const std::string& address);

// Parses address (untrusted bytes from command_port): one of
// kLoopbackAddressPrefixes followed by a decimal port from 1 to 65535 and
// nothing else. False for anything else, leaving *out unchanged.
bool ParseLoopbackAddress(const std::string& address, LoopbackAddress* out);

// What a connection attempt to a loopback port found.
enum class PortProbe {
  kRefused,   // nothing listens there
  kAccepted,  // something listens (whether it would answer is not asked)
  kUnknown,   // no verdict within the wait, or the attempt could not be made
};

// Tries one TCP connection to address and closes it at once, sending
// nothing; waits at most wait_milliseconds for the verdict (a listener with
// a full backlog leaves the attempt pending). Never ends the process.
PortProbe ProbeLoopbackPort(const LoopbackAddress& address,
                            unsigned int wait_milliseconds);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_LOOPBACK_H_
