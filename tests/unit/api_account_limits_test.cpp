#include "api/account_limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "api/api_error.hpp"

namespace asio = boost::asio;
using korvel::api::ApiError;
using korvel::api::RequestRate;
using korvel::api::UploadSlots;

namespace {

RequestRate::Clock::time_point at(double seconds) {
  return RequestRate::Clock::time_point{} + std::chrono::hours(1) +
         std::chrono::duration_cast<RequestRate::Clock::duration>(std::chrono::duration<double>(seconds));
}

int allowed(RequestRate& rate, const std::string& user, double t, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += rate.allow(user, at(t)) ? 1 : 0;
  return n;
}

}  // namespace

TEST(RequestRate, BurstThenRefillPerAccount) {
  RequestRate rate(60, 20);
  EXPECT_EQ(allowed(rate, "a", 0, 100), 60) << "the burst";
  EXPECT_EQ(allowed(rate, "b", 0, 100), 60) << "accounts have buckets of their own";
  EXPECT_EQ(allowed(rate, "a", 0.5, 100), 10) << "20 a second";
  EXPECT_EQ(allowed(rate, "a", 0.4, 5), 0) << "a clock reading before the last adds nothing";
  EXPECT_EQ(allowed(rate, "a", 100, 100), 60) << "never more than the burst";
}

TEST(RequestRate, IdleAccountsAreForgotten) {
  RequestRate rate(60, 20);
  for (int i = 0; i < 20000; ++i) rate.allow("user-" + std::to_string(i), at(0));
  EXPECT_EQ(rate.accounts(), 20000u);
  // Three seconds on, every bucket is full again: the next request of each shard sweeps it (so
  // many newcomers that each shard sees one).
  for (int i = 0; i < 2000; ++i) rate.allow("late-" + std::to_string(i), at(3.5));
  EXPECT_EQ(rate.accounts(), 2000u);
  // A busy account is kept, with what it has used.
  EXPECT_EQ(allowed(rate, "late-0", 3.5, 100), 59);
}

TEST(RequestRate, RefusalIsTheBusyReply) {
  RequestRate rate(1, 1);
  korvel::api::check_sync_rate(rate, "a");
  try {
    korvel::api::check_sync_rate(rate, "a");
    FAIL() << "the second request at once is refused";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.message, "尝试过于频繁，请稍后重试");
  }
}

// Two slots per account: a third upload of the same account waits for one, another account's
// does not, and an account whose slots are all back (or whose waiter gave up) is forgotten.
TEST(UploadSlots, ThirdWaitsPerAccountAndIdleAccountsGo) {
  asio::io_context io;
  UploadSlots slots(2);
  std::vector<std::string> log;
  std::vector<UploadSlots::Slot> held;
  asio::cancellation_signal cancel_waiter;
  auto take = [&](std::string user, std::string name, asio::cancellation_slot slot = {}) {
    asio::co_spawn(io, [&, user, name]() -> asio::awaitable<void> {
      held.push_back(co_await slots.acquire(user));
      log.push_back(name);
    }, asio::bind_cancellation_slot(slot, asio::detached));
    io.restart();
    io.poll();
  };
  take("a", "a1");
  take("a", "a2");
  take("a", "a3");
  take("b", "b1");
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(slots.accounts(), 2u);

  held.erase(held.begin());  // a1 done: a3 goes in
  io.restart();
  io.poll();
  EXPECT_EQ(log.back(), "a3");

  take("c", "c1");
  take("c", "c2");
  take("c", "c3", cancel_waiter.slot());
  cancel_waiter.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  EXPECT_EQ(log.size(), 6u) << "c3 gave up";
  EXPECT_EQ(slots.accounts(), 3u);
  held.clear();
  EXPECT_EQ(slots.accounts(), 0u) << "nothing kept for accounts without uploads";
}
