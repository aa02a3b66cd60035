// The reset budget (a token bucket) and the memory of the streams the server reset.
#include "net/http2/resets.hpp"

#include <algorithm>

namespace korvel::net::detail {

ResetLedger::ResetLedger(const support::Limits::Http2& limits, Clock::time_point now)
    : limits_(limits), tokens_(limits.reset_burst), last_refill_(now) {}

// Refills by elapsed seconds times the rate, capped at the burst, then spends one token. With
// burst 10, rate 5 and 0 tokens, 0.4 s refills 2 and the reset leaves 1, so it returns false.
bool ResetLedger::peer_reset(Clock::time_point now) {
  const double refill = std::chrono::duration<double>(now - last_refill_).count() * limits_.resets_per_second;
  tokens_ = std::min(limits_.reset_burst, tokens_ + refill);
  last_refill_ = now;
  tokens_ -= 1;
  return tokens_ < 0;
}

void ResetLedger::server_reset(std::int32_t stream_id) {
  if (limits_.remembered_resets == 0) return;
  // With a limit of 0 nothing is kept; otherwise the oldest id is dropped first.
  if (ours_.size() >= limits_.remembered_resets) ours_.pop_front();
  ours_.push_back(stream_id);
}

bool ResetLedger::server_reset_lately(std::int32_t stream_id) const {
  return std::find(ours_.begin(), ours_.end(), stream_id) != ours_.end();
}

}  // namespace korvel::net::detail
