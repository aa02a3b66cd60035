// The HTTP/2 reset ledger: the peer's resets against a burst that refills at a steady rate, and
// the memory of the streams the server reset, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "net/http2/resets.hpp"

namespace korvel::net::detail {
namespace {

using Clock = ResetLedger::Clock;
using std::chrono::milliseconds;

support::Limits::Http2 small_budget() {
  support::Limits::Http2 limits;
  limits.reset_burst = 3;
  limits.resets_per_second = 10;  // one each 100 ms
  limits.remembered_resets = 2;
  return limits;
}

// Each row: how long after the row before the peer resets a stream, and whether that one is
// past the budget.
TEST(NetHttp2Resets, TheBurstThenTheRate) {
  const auto limits = small_budget();
  const Clock::time_point t0{};
  ResetLedger ledger(limits, t0);
  struct Row {
    int after_ms;
    bool over;
  } rows[] = {
      {0, false},   {0, false},      {0, false},              // the burst
      {0, true},                                              // past it
      {0, true},                                              // each further one too
      {350, false},                                           // 350 ms bring three and a half back, two were owed
      {0, true},    {10'000, false},                          // a long pause refills no more than the burst
      {0, false},   {0, false},      {0, true},  {50, true},  // half a reset back is not one
      {300, false},
  };
  Clock::time_point now = t0;
  int n = 0;
  for (const auto& row : rows) {
    now += milliseconds(row.after_ms);
    EXPECT_EQ(ledger.peer_reset(now), row.over) << "reset " << n;
    ++n;
  }
}

TEST(NetHttp2Resets, RemembersTheLastStreamsTheServerReset) {
  const auto limits = small_budget();
  ResetLedger ledger(limits);
  EXPECT_FALSE(ledger.server_reset_lately(1));
  ledger.server_reset(1);
  ledger.server_reset(3);
  EXPECT_TRUE(ledger.server_reset_lately(1));
  EXPECT_TRUE(ledger.server_reset_lately(3));
  ledger.server_reset(5);  // past two, the oldest is forgotten
  EXPECT_FALSE(ledger.server_reset_lately(1));
  EXPECT_TRUE(ledger.server_reset_lately(3));
  EXPECT_TRUE(ledger.server_reset_lately(5));
  EXPECT_FALSE(ledger.server_reset_lately(7));
}

TEST(NetHttp2Resets, RemembersNoneWhenToldSo) {
  auto limits = small_budget();
  limits.remembered_resets = 0;
  ResetLedger ledger(limits);
  ledger.server_reset(1);
  EXPECT_FALSE(ledger.server_reset_lately(1));
}

}  // namespace
}  // namespace korvel::net::detail
