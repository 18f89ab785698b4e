// Parsing of the loopback address a server advertises in command_port. The
// file is the server's, so every byte is checked: a prefix of the fixed
// list, then only digits, a port the socket layer can take.
#include "src/main/cpp/strel_loopback.h"

#include <string>

namespace strel {

namespace {

constexpr int kMaxPort = 65535;
constexpr size_t kMaxPortDigits = 5;

// The prefix address begins with, or nullptr.
const char* LoopbackPrefixOf(const std::string& address) {
  for (const char* prefix : kLoopbackAddressPrefixes) {
    if (address.compare(0, std::char_traits<char>::length(prefix), prefix) ==
        0) {
      return prefix;
    }
  }
  return nullptr;
}

// The port text after the prefix: 1 to 5 digits, no sign, no blanks.
bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > kMaxPortDigits) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxPort) return false;
  *port = value;
  return true;
}

}  // namespace

bool HasLoopbackPrefix(const std::string& address) {
  return LoopbackPrefixOf(address) != nullptr;
}

bool ParseLoopbackAddress(const std::string& address, LoopbackAddress* out) {
  const char* prefix = LoopbackPrefixOf(address);
  if (prefix == nullptr) return false;
  int port;
  if (!ParsePort(address.substr(std::char_traits<char>::length(prefix)),
                 &port)) {
    return false;
  }
  out->ipv6 = prefix[0] == '[';
  out->port = port;
  return true;
}

}  // namespace strel
