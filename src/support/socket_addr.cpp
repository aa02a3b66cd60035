#include "support/socket_addr.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

#include "support/failure.hpp"

namespace korvel::support {
namespace {

[[noreturn]] void refuse() { throw Failure("invalid socket address syntax"); }

std::uint16_t parse_port(std::string_view digits) {
  if (digits.empty()) refuse();
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') refuse();
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) refuse();
  }
  return static_cast<std::uint16_t>(value);
}

// RFC 5952: lower-case hex, no leading zeros, the first longest run of two or more zero groups
// compressed; IPv4-mapped addresses keep their dotted tail.
std::string format_ipv6(const unsigned char (&bytes)[16]) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  bool mapped = groups[5] == 0xffff;
  for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped) {
    char text[32];
    std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
  }
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

}  // namespace

std::string SocketAddr::to_string() const {
  std::string port_text = std::to_string(port);
  return v6 ? "[" + ip + "]:" + port_text : ip + ":" + port_text;
}

SocketAddr parse_socket_addr(std::string_view text) {
  // inet_pton reads C strings; an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) refuse();
  SocketAddr addr;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') refuse();
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    unsigned char bytes[16];
    // inet_pton refuses zone suffixes, which a listen address has no use for.
    if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) refuse();
    addr.ip = format_ipv6(bytes);
    addr.v6 = true;
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) refuse();
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // Four decimal octets, no leading zeros: a "010" octet would be read as octal elsewhere.
    unsigned char bytes[4];
    if (inet_pton(AF_INET, host.c_str(), bytes) != 1) refuse();
    addr.ip = host;
  }
  addr.port = parse_port(port);
  return addr;
}

}  // namespace korvel::support
