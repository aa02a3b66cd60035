#pragma once
// What a listener holds, as the listener reports it (Server::held_connections) and its registry
// counts it.
#include <cstddef>

namespace korvel::net {

// What the listener's registry holds at one moment, for tests. A client has its answer a
// moment before the session that sent it is back to waiting for the next request, and its
// connect returns a moment before the listener has registered the connection; a test of what
// the listener closes at a cap waits until the listener sees what its clients already see.
struct HeldConnections {
  std::size_t held = 0;             // in the registry, those closed to make room until they end
  std::size_t without_request = 0;  // not yet sent a complete request
  std::size_t idle = 0;             // waiting for their peer with no request under way
  bool operator==(const HeldConnections&) const = default;
};

}  // namespace korvel::net
