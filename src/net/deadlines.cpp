/*
 * Builds the connection deadlines once, on the first call, and returns that same object to every
 * later caller. Each deadline is read from its environment variable as a count of milliseconds,
 * with a fixed default.
 */
#include "net/deadlines.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace korvel::net {
namespace {

using std::chrono::milliseconds;

milliseconds from_env(const char* variable, milliseconds fallback) {
  const char* text = std::getenv(variable);
  if (!text) return fallback;
  std::string_view value(text);
  long long ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // The default is kept for unparsable text, for trailing characters such as "15s", for zero or
  // negative counts, and for numbers too large for long long.
  if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) return fallback;
  return milliseconds(ms);
}

}  // namespace

const Deadlines& deadlines() {
  using namespace std::chrono_literals;
  static const Deadlines values{
      .detect = from_env("KORVEL_TEST_DETECT_MS", 30s),
      .handshake = from_env("KORVEL_TEST_HANDSHAKE_MS", 5s),
      .head = from_env("KORVEL_TEST_HEAD_MS", 30s),
      .keep_alive = from_env("KORVEL_TEST_KEEP_ALIVE_MS", 60s),
      .idle = from_env("KORVEL_TEST_H2_IDLE_MS", 60s),
      .write_stall = from_env("KORVEL_TEST_WRITE_STALL_MS", 30s),
      .body_stall = from_env("KORVEL_TEST_BODY_STALL_MS", 10s),
      .request = from_env("KORVEL_TEST_REQUEST_LIMIT_MS", 60s),
  };
  return values;
}

}  // namespace korvel::net
