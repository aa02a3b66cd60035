#pragma once
// How long the server waits for a peer in each phase of a connection, and for a request as a
// whole. Each value can be shortened for tests through its environment variable, so that a
// test reaches a deadline in milliseconds rather than in tens of seconds; production never
// sets them.
#include <chrono>

namespace korvel::net {

struct Deadlines {
  std::chrono::milliseconds detect;      // the first bytes after accept (and after the handshake)
  std::chrono::milliseconds handshake;   // the TLS handshake
  std::chrono::milliseconds head;        // a whole request head, from its first byte
  std::chrono::milliseconds keep_alive;  // the wait for the next request on an idle connection
  std::chrono::milliseconds idle;        // an HTTP/2 connection without open streams
  std::chrono::milliseconds write_stall; // a write that the peer takes no byte of
  std::chrono::milliseconds body_stall;  // a body read that asks for it, while no byte arrives
  std::chrono::milliseconds request;     // a request in the service pipeline, from its head
};

// Read once from the environment, then fixed.
const Deadlines& deadlines();

}  // namespace korvel::net
