#pragma once
// What the service lets all clients together, and one account, hold at once: the memory of
// bundle bodies being received and of bundle replies being sent, the bodies one account may have
// in flight and how fast one account may call the sync routes. Tests shorten the figures through
// the KORVEL_TEST_* variables, read once; production never sets them.
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "support/async.hpp"

namespace korvel::api {

struct Budgets {
  std::size_t body_bytes;          // bundle upload bodies, all connections (KORVEL_TEST_BODY_BUDGET_BYTES)
  std::size_t reply_bytes;         // bundle replies until written, all connections (KORVEL_TEST_REPLY_BUDGET_BYTES)
  std::size_t bodies_per_account;  // bundle upload bodies in flight per account
  double sync_burst;               // sync requests of one account at once (KORVEL_TEST_SYNC_BURST)
  double sync_per_second;          // and then per second (KORVEL_TEST_SYNC_PER_SECOND)
};

const Budgets& budgets();

// `bytes` of `budget`: at once when they are free and few (at most 1/64 of the budget), so that
// a small transfer never queues behind a large one; otherwise in turn. Cancelled with the
// request, like any wait.
boost::asio::awaitable<support::AsyncByteBudget::Reservation> reserve_bytes(support::AsyncByteBudget& budget,
                                                                           std::size_t bytes);

}  // namespace korvel::api
