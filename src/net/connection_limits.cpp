#include "net/connection_limits.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace korvel::net {
namespace {

std::size_t from_env(const char* variable, std::size_t fallback) {
  const char* text = std::getenv(variable);
  if (!text) return fallback;
  std::string_view value(text);
  std::size_t parsed = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size() || parsed == 0) return fallback;
  return parsed;
}

}  // namespace

const ConnectionLimits& connection_limits() {
  static const ConnectionLimits values{
      .per_source = from_env("KORVEL_TEST_PER_SOURCE_CONNECTIONS", 256),
      // A handshake past its ClientHello holds about 110 KB (OpenSSL's state, its pair of
      // buffered I/O objects and the TLS stream's record buffers): this many bound that to some
      // 56 MB. One whose ClientHello has not arrived holds a few KB.
      .tls_handshakes = from_env("KORVEL_TEST_TLS_HANDSHAKES", 512),
  };
  return values;
}

}  // namespace korvel::net
