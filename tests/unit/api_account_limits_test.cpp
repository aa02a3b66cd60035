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
    asio::co_spawn(
        io,
        [&, user, name]() -> asio::awaitable<void> {
          held.push_back(co_await slots.acquire(user));
          log.push_back(name);
        },
        asio::bind_cancellation_slot(slot, asio::detached));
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

namespace {

using korvel::api::AttemptTable;

bool attempt(AttemptTable& table, const std::string& key, double t) {
  if (table.tokens(key, at(t)) < 1) {
    table.see(key, at(t));
    return false;
  }
  table.take(key, at(t));
  return true;
}

}  // namespace

// A full table gives up what holds the least: buckets full again first, then the most attempts
// left, the one seen longest ago among equals. An address that spent its attempts stays while
// one-shot newcomers come and go, and every newcomer is admitted.
TEST(AttemptTable, FullTableGivesUpTheBucketThatHoldsTheLeast) {
  AttemptTable table({.burst = 12, .seconds_per_attempt = 10, .entries = 4});
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(attempt(table, "spent", 0));
  ASSERT_FALSE(attempt(table, "spent", 0));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(attempt(table, "half", 1));
  ASSERT_TRUE(attempt(table, "one-a", 2));
  ASSERT_TRUE(attempt(table, "one-b", 2));
  ASSERT_EQ(table.size(), 4u);

  ASSERT_TRUE(attempt(table, "one-c", 3)) << "a newcomer in a full table";
  EXPECT_FALSE(table.contains("one-a")) << "eleven left, seen before one-b";
  EXPECT_TRUE(table.contains("one-b"));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(attempt(table, "shot-" + std::to_string(i), 4)) << i;
  EXPECT_EQ(table.size(), 4u);
  EXPECT_TRUE(table.contains("spent"));
  EXPECT_TRUE(table.contains("half"));
  EXPECT_FALSE(attempt(table, "spent", 4)) << "no fresh attempts for the spent address";
  EXPECT_NEAR(table.tokens("half", at(4)), 6.3, 1e-9);

  // The one-shots, full again by now, go first; then "half", once it holds more than a newcomer.
  ASSERT_TRUE(attempt(table, "late-a", 60));
  EXPECT_FALSE(table.contains("shot-39"));
  ASSERT_TRUE(attempt(table, "late-b", 60));
  ASSERT_EQ(table.size(), 4u);
  ASSERT_TRUE(attempt(table, "late-c", 60));
  EXPECT_FALSE(table.contains("half")) << "11.9 left, more than the newcomers' eleven";
  EXPECT_TRUE(table.contains("spent"));
  // And the spent address goes once it holds the most.
  for (const char* key : {"p", "q", "r"}) ASSERT_TRUE(attempt(table, key, 115));
  ASSERT_EQ(table.size(), 4u);
  ASSERT_TRUE(attempt(table, "s", 115));
  EXPECT_FALSE(table.contains("spent")) << "eleven and a half left by now";
}

TEST(AttemptTable, TokensRefillAndGoBack) {
  AttemptTable table({.burst = 4, .seconds_per_attempt = 2, .entries = 10});
  EXPECT_EQ(table.tokens("a", at(0)), 4);
  for (int i = 0; i < 4; ++i) table.take("a", at(0));
  EXPECT_EQ(table.tokens("a", at(0)), 0);
  EXPECT_EQ(table.tokens("a", at(3)), 1.5);
  table.give_back("a");
  EXPECT_EQ(table.tokens("a", at(3)), 2.5);
  EXPECT_EQ(table.tokens("a", at(100)), 4) << "never past the burst";
  table.prune(at(100));
  EXPECT_FALSE(table.contains("a")) << "a full bucket is dropped";
}
