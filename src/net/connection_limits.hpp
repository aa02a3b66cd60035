#pragma once
// How many connections the server holds at once besides the descriptor limit: per source
// address, and TLS handshakes in progress. Each can be made small for tests through its
// environment variable, so that a test reaches the bound with a few dozen connections;
// production never sets them.
#include <cstddef>

namespace korvel::net {

struct ConnectionLimits {
  // Connections from one address at once (KORVEL_TEST_PER_SOURCE_CONNECTIONS). At the cap a new
  // one takes the place of that address's oldest connection without a request, or is refused.
  // 127.0.0.1 and ::1 are not capped: a reverse proxy on the same host connects from there, and
  // every client behind it would share the one cap.
  std::size_t per_source;
  // TLS handshakes in progress at once (KORVEL_TEST_TLS_HANDSHAKES). At the cap a new connection
  // takes the place of the oldest handshake still in progress.
  std::size_t tls_handshakes;
};

// Read once from the environment, then fixed.
const ConnectionLimits& connection_limits();

}  // namespace korvel::net
