#include "api/login_permits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::api::LoginPermits;

namespace {

using Waiting = std::pair<std::size_t, std::size_t>;

// Waits for a permit as `account` and, once it has one or none, notes `name` in `order` and
// lets the permit go.
asio::awaitable<void> waiter(LoginPermits& permits, std::string account, std::string name,
                             std::vector<std::string>& order, std::chrono::milliseconds wait = 60s) {
  auto permit = co_await permits.acquire(std::move(account), wait);
  order.push_back(permit ? name : name + " none");
}

struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> served{0};
};

// Holds a permit across a suspension, counting who is inside at once.
asio::awaitable<void> hold_once(LoginPermits& permits, std::string account, Occupancy& occupancy) {
  auto permit = co_await permits.acquire(std::move(account), 60s);
  if (!permit) co_return;
  const int now = ++occupancy.inside;
  int seen = occupancy.peak.load();
  while (now > seen && !occupancy.peak.compare_exchange_weak(seen, now)) {
  }
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  --occupancy.inside;
  ++occupancy.served;
}

}  // namespace

// A permit given back goes to the first line before the other, the accounts there in turn
// (one waiter of each, however many an account queued), the other line in order of arrival.
TEST(LoginPermits, FirstLineAccountsInTurnThenTheOthers) {
  asio::io_context io;
  LoginPermits permits(1, 16);
  auto held = permits.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(permits.try_acquire()) << "none left";
  std::vector<std::string> order;
  const std::pair<const char*, const char*> arrivals[] = {
      {"", "other 1"},    {"mallory", "mallory 1"}, {"mallory", "mallory 2"}, {"mallory", "mallory 3"},
      {"boss", "boss 1"}, {"", "other 2"},          {"carol", "carol 1"},     {"boss", "boss 2"},
  };
  for (const auto& [account, name] : arrivals)
    asio::co_spawn(io, waiter(permits, account, name, order), asio::detached);
  io.poll();
  EXPECT_EQ(permits.waiting(), Waiting(6, 2));
  EXPECT_TRUE(order.empty());

  held->release();
  io.run();
  const std::vector<std::string> expected = {"mallory 1", "boss 1",    "carol 1", "mallory 2",
                                             "boss 2",    "mallory 3", "other 1", "other 2"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(permits.available(), 1u) << "back once nobody waits";
  EXPECT_EQ(permits.waiting(), Waiting(0, 0));
}

// A wait that runs out leaves its line and gets none; a line that is full turns a request away
// at once, the other line's and the other accounts' room untouched.
TEST(LoginPermits, WaitsRunOutAndFullLinesTurnAway) {
  asio::io_context io;
  LoginPermits permits(1, 2);
  auto held = permits.try_acquire();
  std::vector<std::string> order;
  asio::co_spawn(io, waiter(permits, "", "short", order, 5ms), asio::detached);
  io.run();
  EXPECT_EQ(order, std::vector<std::string>{"short none"});
  EXPECT_EQ(permits.waiting(), Waiting(0, 0));

  order.clear();
  const std::pair<const char*, const char*> arrivals[] = {
      {"", "other 1"}, {"", "other 2"}, {"", "other 3"}, {"a", "a 1"}, {"a", "a 2"}, {"a", "a 3"}, {"b", "b 1"},
  };
  for (const auto& [account, name] : arrivals)
    asio::co_spawn(io, waiter(permits, account, name, order), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"other 3 none", "a 3 none"}));
  EXPECT_EQ(permits.waiting(), Waiting(3, 2));
  held->release();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"other 3 none", "a 3 none", "a 1", "b 1", "a 2", "other 1", "other 2"}));
  EXPECT_EQ(permits.available(), 1u);
}

// A request cancelled while it waits leaves the line, and the permit later given back is free.
TEST(LoginPermits, CancelledWaitersLeaveTheLine) {
  asio::io_context io;
  LoginPermits permits(1, 16);
  auto held = permits.try_acquire();
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  asio::co_spawn(io, permits.acquire("boss", 60s),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) { ended = e; }));
  io.poll();
  EXPECT_EQ(permits.waiting(), Waiting(1, 0));
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(ended) << "the wait ends with the request";
  EXPECT_EQ(permits.waiting(), Waiting(0, 0));
  held->release();
  EXPECT_EQ(permits.available(), 1u);
}

// Many requests on several threads, each holding its permit across a suspension: never more
// than the permits at once, every one served, and all of them back at the end.
TEST(LoginPermits, HoldsThePermitsUnderContention) {
  constexpr int tasks = 400;
  asio::io_context io(4);
  LoginPermits permits(4, tasks);
  Occupancy occupancy;
  std::mutex m;
  std::exception_ptr first;
  for (int i = 0; i < tasks; ++i) {
    std::string account = i % 3 == 0 ? std::string() : "account " + std::to_string(i % 7);
    asio::co_spawn(io, hold_once(permits, std::move(account), occupancy), [&](std::exception_ptr e) {
      std::lock_guard lock(m);
      if (e && !first) first = e;
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  if (first) std::rethrow_exception(first);
  EXPECT_EQ(occupancy.served.load(), tasks);
  EXPECT_LE(occupancy.peak.load(), 4);
  EXPECT_EQ(permits.available(), 4u);
}
