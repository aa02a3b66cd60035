#pragma once
// What an HTTP/2 session keeps of stream resets, both ways. The peer's resets of streams whose
// response is not complete cost the server a handler's work for nothing (the rapid-reset
// attack): they draw on a budget, a burst that refills at a steady rate, and past it the session
// ends. The streams the server reset are remembered, the last few, since the peer may have sent
// frames for them before it saw the reset, and those are ignored rather than taken for a
// broken protocol. Internal to the net module.
#include <chrono>
#include <cstdint>
#include <deque>

#include "support/limits.hpp"

namespace korvel::net::detail {

class ResetLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // The budget starts full.
  explicit ResetLedger(const support::Limits::Http2& limits, Clock::time_point now = Clock::now());

  // The peer reset a stream before its response was complete: true when that took it past
  // its budget (and so for each further one until the budget has refilled).
  bool peer_reset(Clock::time_point now = Clock::now());

  // The server reset `stream_id`; beyond `http2.remembered_resets` the oldest is forgotten.
  void server_reset(std::int32_t stream_id);
  bool server_reset_lately(std::int32_t stream_id) const;

 private:
  const support::Limits::Http2& limits_;
  double tokens_;
  Clock::time_point last_refill_;
  std::deque<std::int32_t> ours_;  // oldest first
};

}  // namespace korvel::net::detail
