/*
 * Tests how ReplyShares hands out rooms from a shared AsyncByteBudget: each account gets a share
 * of bytes, a cap on downloads it may hold or queue, and a time limit on waiting. Each start
 * spawns a coroutine that calls reserve and records the outcome in a Download, then polls the
 * io_context so the coroutine runs until it either has a room or is suspended in line. Releasing a
 * room, or calling keep on it, only wakes waiters once settle runs the handlers that became ready.
 * The fixture's numbers (100 MiB budget, 40 MiB share, three per account, 200 ms wait) drive every
 * expected value below.
 */
#include "api/budgets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.hpp"

namespace asio = boost::asio;
using korvel::api::ApiError;
using korvel::api::ReplyShares;
using korvel::support::AsyncByteBudget;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// One download of the test: its request (which notes what the shares tell the server), and
// what its reservation came to.
struct Download {
  korvel::net::Request request;
  std::vector<bool> waiting;  // each change the shares announced
  // Set when reserve yields a room; left empty when the wait ran out, which is what timed_out
  // records.
  std::optional<ReplyShares::Room> room;
  bool done = false;
  bool timed_out = false;
  // The status of the ApiError that reserve threw, such as 429 when the account is past its
  // number.
  std::optional<unsigned> refused;
};

class Shares : public ::testing::Test {
 protected:
  // Returns a reference into downloads_, which stays valid because list nodes never move as more
  // downloads are added.
  Download& start(const std::string& user, std::size_t bytes) {
    Download& d = downloads_.emplace_back();
    d.request.on_waiting = [&d](bool now) { d.waiting.push_back(now); };
    asio::co_spawn(
        io_,
        [this, &d, user, bytes]() -> asio::awaitable<void> {
          try {
            d.room = co_await shares_.reserve(user, bytes, d.request);
            d.timed_out = !d.room;
          } catch (const ApiError& e) {
            d.refused = e.status;
          }
          d.done = true;
        },
        asio::detached);
    // Runs the new coroutine up to its first suspension, so callers can check done and room
    // straight after start.
    settle();
    return d;
  }
  void settle() {
    // A poll that runs out of work leaves the context stopped, so it must be restarted before each
    // poll or nothing more would run.
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  AsyncByteBudget budget_{100 * kMiB};
  ReplyShares shares_{budget_, {.share_bytes = 40 * kMiB, .per_account = 3, .wait = 200ms}};
  std::list<Download> downloads_;  // nodes stay put for the coroutines that point into them
};

}  // namespace

TEST_F(Shares, AnAccountQueuesBehindItsOwnWhileOthersGetRoom) {
  // 30 MiB fits both the 40 MiB share and the 100 MiB budget, so the room is granted at once.
  Download& first = start("a", 30 * kMiB);
  ASSERT_TRUE(first.room) << "room at once";
  EXPECT_EQ(first.room->bytes(), 30 * kMiB);
  Download& second = start("a", 30 * kMiB);
  EXPECT_FALSE(second.done) << "past the account's share: in line behind its own";
  EXPECT_EQ(second.waiting, std::vector<bool>{true}) << "the server learns that it only waits";
  Download& other = start("b", 30 * kMiB);
  ASSERT_TRUE(other.room) << "another account's download is not held up";
  // 100 − 30 (first) − 30 (other) = 40 MiB; the queued second holds nothing yet.
  EXPECT_EQ(budget_.available(), 40 * kMiB);

  first.room->keep(5 * kMiB);
  settle();
  ASSERT_TRUE(second.room) << "what the first gives back of the share lets the next in";
  EXPECT_EQ(second.waiting, (std::vector<bool>{true, false}));
  // first now holds 5 MiB, so 5 + 30 = 35 fits the 40 MiB share; the budget is left with 100 − 5 −
  // 30 − 30 = 35 MiB.
  EXPECT_EQ(budget_.available(), 35 * kMiB);

  first.room.reset();
  second.room.reset();
  other.room.reset();
  EXPECT_EQ(budget_.available(), 100 * kMiB);
  EXPECT_EQ(shares_.accounts(), 0u) << "accounts without downloads are forgotten";
}

TEST_F(Shares, ALargerReplyHoldsTheShareWholeAndTheBudgetItNeeds) {
  Download& big = start("a", 60 * kMiB);
  ASSERT_TRUE(big.room);
  EXPECT_EQ(big.room->bytes(), 60 * kMiB);
  Download& next = start("a", 2 * kMiB);  // past 1/64 of the budget: not small
  EXPECT_FALSE(next.done);
  big.room.reset();
  settle();
  EXPECT_TRUE(next.room);
}

TEST_F(Shares, PastItsNumberAnAccountIsRefusedAtOnceAndAWaitEnds) {
  Download& held = start("a", 40 * kMiB);
  ASSERT_TRUE(held.room);
  Download& w1 = start("a", 10 * kMiB);
  Download& w2 = start("a", 10 * kMiB);
  // held, w1 and w2 already make three for the account, so the fourth is refused rather than
  // queued.
  Download& refused = start("a", 10 * kMiB);
  ASSERT_TRUE(refused.done);
  EXPECT_EQ(refused.refused, 429u);
  EXPECT_TRUE(refused.waiting.empty()) << "a refused download never waited";
  // Small replies take no share and are not counted.
  Download& small = start("a", 64 * 1024);
  EXPECT_TRUE(small.room);

  io_.restart();
  // Two seconds is far past the 200 ms wait, so both waiters give up and announce that they
  // stopped waiting.
  io_.run_for(2s);
  EXPECT_TRUE(w1.timed_out && w2.timed_out) << "no room within the wait";
  EXPECT_EQ(w1.waiting, (std::vector<bool>{true, false}));
  // Their places are free again.
  Download& later = start("a", 10 * kMiB);
  EXPECT_FALSE(later.done);
  held.room.reset();
  settle();
  EXPECT_TRUE(later.room);
}

TEST_F(Shares, NoRoomIsA503WithRetryAfter) {
  const korvel::net::Response response = shares_.no_room();
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(response.body, R"({"error":"请求超时，请重试"})");
  bool found = false;
  for (const auto& h : response.headers) {
    if (h.name == "retry-after") {
      found = true;
      // The 200 ms wait is rounded up to a whole second.
      EXPECT_EQ(h.value, "1") << "the wait in whole seconds, at least one";
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Shares, ARoomOutlivesTheShares) {
  std::optional<ReplyShares::Room> kept;
  {
    AsyncByteBudget budget(10 * kMiB);
    auto shares =
        std::make_unique<ReplyShares>(budget, ReplyShares::Size{.share_bytes = 5 * kMiB, .per_account = 2, .wait = 1s});
    korvel::net::Request request;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { kept = co_await shares->reserve("a", 4 * kMiB, request); },
        asio::detached);
    settle();
    ASSERT_TRUE(kept.has_value());
    shares.reset();
  }
  // The room is released after both the budget and the shares that made it have gone out of scope.
  kept.reset();  // gives back to the budget's own state, which it keeps alive
}
