#pragma once
// A listen or peer address given as literal IP and port; host names are not resolved here.
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::support {

struct SocketAddr {
  std::string ip;  // canonical text: IPv4 dotted decimal, IPv6 RFC 5952 (no brackets)
  bool v6 = false;
  std::uint16_t port = 0;
  std::string to_string() const;  // "127.0.0.1:8787" or "[::1]:8787"
};

// IPv4 "a.b.c.d:port" (strict dotted decimal) or "[ipv6]:port"; anything else (host names, a missing
// port, port > 65535, surrounding spaces, a zone suffix) throws
// Failure("invalid socket address syntax").
SocketAddr parse_socket_addr(std::string_view text);

}  // namespace korvel::support
