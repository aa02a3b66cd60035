#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::support::AsyncByteBudget;
using korvel::support::AsyncMutex;
using korvel::support::AsyncNotice;
using korvel::support::AsyncRwLock;
using korvel::support::AsyncSemaphore;

namespace {

// Runs `tasks` coroutines on an io_context driven by `threads` threads; rethrows the first
// failure.
void run_all(std::size_t threads, std::size_t tasks, const std::function<asio::awaitable<void>(std::size_t)>& body) {
  asio::io_context io(static_cast<int>(threads));
  std::mutex m;
  std::exception_ptr first;
  for (std::size_t i = 0; i < tasks; ++i) {
    asio::co_spawn(io, body(i), [&](std::exception_ptr e) {
      std::lock_guard lock(m);
      if (e && !first) first = e;
    });
  }
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Tracks how many tasks are inside a section at once and the most ever seen.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { --now; }
};

// try_reserve first, the wait only when the bytes are not free.
asio::awaitable<AsyncByteBudget::Reservation> try_or_wait(AsyncByteBudget& budget, std::size_t bytes) {
  if (auto now = budget.try_reserve(bytes)) co_return std::move(*now);
  co_return co_await budget.reserve(bytes);
}

}  // namespace

// Many tasks on several threads hammer each exclusive primitive; a plain counter bumped across
// a suspension inside the section must come out exact, and the section never holds two.
TEST(AsyncPrimitives, ExclusiveSectionsUnderContention) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(std::function<asio::awaitable<void>()>)> guarded;
  };
  AsyncMutex mutex;
  AsyncSemaphore one_permit(1);
  AsyncRwLock rw;
  std::vector<Case> cases = {
      {"mutex",
       [&](auto section) -> asio::awaitable<void> {
         auto g = co_await mutex.lock();
         co_await section();
       }},
      {"semaphore of one",
       [&](auto section) -> asio::awaitable<void> {
         auto p = co_await one_permit.acquire();
         co_await section();
       }},
      {"rwlock writer",
       [&](auto section) -> asio::awaitable<void> {
         auto g = co_await rw.write();
         co_await section();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    long counter = 0;
    Occupancy occ;
    constexpr std::size_t tasks = 64, rounds = 50;
    run_all(4, tasks, [&](std::size_t) -> asio::awaitable<void> {
      for (std::size_t r = 0; r < rounds; ++r) {
        co_await c.guarded([&]() -> asio::awaitable<void> {
          occ.enter();
          long seen = counter;
          co_await yield_once();
          counter = seen + 1;
          occ.leave();
        });
      }
    });
    EXPECT_EQ(counter, static_cast<long>(tasks * rounds));
    EXPECT_EQ(occ.peak.load(), 1);
  }
}

TEST(AsyncPrimitives, SemaphoreBoundsConcurrencyAndTryAcquire) {
  AsyncSemaphore sem(3);
  Occupancy occ;
  run_all(4, 40, [&](std::size_t) -> asio::awaitable<void> {
    for (int r = 0; r < 20; ++r) {
      auto p = co_await sem.acquire();
      occ.enter();
      co_await yield_once();
      occ.leave();
    }
  });
  EXPECT_LE(occ.peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);

  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  auto c = sem.try_acquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(sem.try_acquire().has_value());
  b->release();
  b->release();  // a second release gives nothing back twice
  EXPECT_EQ(sem.available(), 1u);
  auto d = sem.try_acquire();
  EXPECT_TRUE(d.has_value());
}

// Waiters are served in the order they started to wait, and try_acquire never jumps the queue.
TEST(AsyncPrimitives, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          order.push_back(i);
          co_await yield_once();
        },
        asio::detached);
    io.poll();  // task i is queued before task i+1 starts
  }
  EXPECT_FALSE(mutex.try_lock().has_value());
  held->unlock();
  EXPECT_FALSE(mutex.try_lock().has_value()) << "the oldest waiter owns it now";
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncPrimitives, TimedAcquireGivesUpWithoutLosingThePermit) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<std::string> log;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire_for(5ms);
        log.push_back(p ? "got" : "timed out");
        // Released before its time-out runs out: the waiter gets it.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              held->release();
              co_return;
            },
            asio::detached);
        auto q = co_await sem.acquire_for(60s);
        log.push_back(q ? "got" : "timed out");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"timed out", "got"}));
  EXPECT_EQ(sem.available(), 1u) << "the timed-out waiter left the queue without a permit";
}

// A waiting writer holds back readers that come after it; readers at the head go in together.
TEST(AsyncPrimitives, RwLockOrderAndSharing) {
  asio::io_context io;
  AsyncRwLock rw;
  AsyncNotice first_gate, second_gate;
  std::vector<std::string> events;
  auto spawn = [&](std::string name, bool writer, AsyncNotice* gate) {
    asio::co_spawn(
        io,
        [&, name, writer, gate]() -> asio::awaitable<void> {
          AsyncRwLock::ReadGuard r;
          AsyncRwLock::WriteGuard w;
          if (writer)
            w = co_await rw.write();
          else
            r = co_await rw.read();
          events.push_back(name + "+");
          co_await gate->wait();
          events.push_back(name + "-");
        },
        asio::detached);
    io.poll();
  };
  spawn("r1", false, &first_gate);
  spawn("r2", false, &first_gate);   // shares with r1
  spawn("w1", true, &first_gate);    // waits for both readers
  spawn("r3", false, &second_gate);  // waits behind w1
  spawn("r4", false, &second_gate);
  EXPECT_EQ(events, (std::vector<std::string>{"r1+", "r2+"}));
  first_gate.set();
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w1+", "w1-", "r3+", "r4+"}));
  second_gate.set();
  io.run();
  EXPECT_EQ(events.size(), 10u);

  Occupancy readers;
  run_all(4, 32, [&](std::size_t i) -> asio::awaitable<void> {
    for (int r = 0; r < 20; ++r) {
      if (i % 8 == 0) {
        auto g = co_await rw.write();
        EXPECT_EQ(readers.now.load(), 0);
        co_await yield_once();
      } else {
        auto g = co_await rw.read();
        readers.enter();
        co_await yield_once();
        readers.leave();
      }
    }
  });
  EXPECT_EQ(readers.now.load(), 0);
}

TEST(AsyncPrimitives, NoticeWakesEveryWaiterOnce) {
  AsyncNotice notice;
  std::atomic<int> woke{0};
  run_all(4, 50, [&](std::size_t i) -> asio::awaitable<void> {
    if (i == 49) {
      co_await yield_once();
      notice.set();
      notice.set();
    }
    co_await notice.wait();
    ++woke;
  });
  EXPECT_EQ(woke.load(), 50);
  EXPECT_TRUE(notice.is_set());
  // Waiting after the notice was set returns at once.
  run_all(1, 1, [&](std::size_t) -> asio::awaitable<void> { co_await notice.wait(); });
}

// Many tasks on several threads reserve sizes of their own: the bytes held at once never pass
// the capacity, and every byte comes back.
TEST(AsyncByteBudget, ReservationsStayWithinTheCapacityUnderContention) {
  constexpr std::size_t capacity = 1000;
  AsyncByteBudget budget(capacity);
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<int> done{0};
  run_all(4, 48, [&](std::size_t i) -> asio::awaitable<void> {
    for (std::size_t r = 0; r < 30; ++r) {
      const std::size_t want = 1 + (i * 37 + r * 101) % 600;
      AsyncByteBudget::Reservation room;
      if ((i + r) % 5 == 0) {
        room = co_await try_or_wait(budget, want);
      } else {
        room = co_await budget.reserve(want);
      }
      EXPECT_EQ(room.bytes(), want);
      const std::size_t now = held += want;
      std::size_t p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      co_await yield_once();
      held -= want;
    }
    ++done;
  });
  EXPECT_EQ(done.load(), 48);
  EXPECT_LE(peak.load(), capacity);
  EXPECT_EQ(budget.available(), capacity);
}

// A large waiter holds back smaller ones behind it (in turn), try_reserve goes ahead when the
// bytes are free, a request beyond the capacity takes the whole of it, a cancelled waiter
// leaves the queue without taking anything, and a reservation may outlive its budget.
TEST(AsyncByteBudget, OrderOvertakingCapAndCancellation) {
  asio::io_context io;
  auto budget = std::make_unique<AsyncByteBudget>(100);
  std::vector<std::string> log;
  auto first = budget->try_reserve(60);
  ASSERT_TRUE(first);
  auto spawn = [&](std::string name, std::size_t bytes) {
    asio::co_spawn(
        io,
        [&, name, bytes]() -> asio::awaitable<void> {
          auto room = co_await budget->reserve(bytes);
          log.push_back(name + "=" + std::to_string(room.bytes()));
          co_await yield_once();
        },
        asio::detached);
    io.restart();
    io.poll();
  };
  spawn("big", 70);    // waits: 40 free
  spawn("small", 10);  // fits, but waits behind big
  EXPECT_TRUE(log.empty());
  auto overtaking = budget->try_reserve(30);
  ASSERT_TRUE(overtaking) << "try_reserve takes free bytes even while others wait";
  EXPECT_FALSE(budget->try_reserve(20).has_value()) << "only 10 left";
  overtaking->release();
  first->release();
  io.restart();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"big=70", "small=10"}));
  io.run();
  io.restart();
  EXPECT_EQ(budget->available(), 100u);

  auto whole = budget->try_reserve(5000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes(), 100u) << "capped at the capacity";
  whole->release();

  // A wait raced with a timer: the timer wins, nothing is taken, the next waiter is served.
  auto blocker = budget->try_reserve(100);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        auto outcome = co_await (budget->reserve(50) || timer.async_wait(asio::use_awaitable));
        log.push_back(outcome.index() == 0 ? "got" : "timed out");
      },
      asio::detached);
  io.run();
  io.restart();
  EXPECT_EQ(log.back(), "timed out");
  blocker->release();
  EXPECT_EQ(budget->available(), 100u) << "the cancelled waiter took nothing";

  auto kept = budget->try_reserve(40);
  budget.reset();
  kept->release();  // after the budget is gone: no harm
}

namespace {

using korvel::support::AsyncFairSemaphore;

// Queues `count` waiters of `key` on `sem`, each logging "key<n>" once it holds a permit and
// keeping it until `hold` is given back by the test (one turn of the io_context per step).
struct FairRun {
  asio::io_context io;
  AsyncFairSemaphore sem{1};
  std::vector<std::string> log;
  std::vector<AsyncFairSemaphore::Permit> holding;

  void queue(const std::string& key, int count) {
    for (int n = 0; n < count; ++n) {
      asio::co_spawn(
          io,
          [this, key, n]() -> asio::awaitable<void> {
            auto permit = co_await sem.acquire(key);
            log.push_back(key + std::to_string(n));
            holding.push_back(std::move(permit));
          },
          asio::detached);
      io.restart();
      io.poll();
    }
  }
  // Gives back every permit held and lets the next holder log itself.
  void step() {
    holding.clear();
    io.restart();
    io.poll();
  }
};

}  // namespace

TEST(AsyncFairSemaphore, LinesAreServedInTurnAndANewKeyWaitsOneTurnOfEach) {
  FairRun run;
  auto first = run.sem.try_acquire();
  ASSERT_TRUE(first);
  run.queue("a", 4);
  run.queue("b", 3);
  run.queue("c", 1);
  EXPECT_EQ(run.sem.waiting_keys(), 3u);
  EXPECT_FALSE(run.sem.try_acquire()) << "nobody overtakes a waiter";
  first->release();
  run.io.restart();
  run.io.poll();
  run.step();
  run.step();
  // "q" starts waiting after a, b and c have had one turn each: it comes after the next turn of
  // a and b, which were in line before it, not after all they queued.
  run.queue("q", 1);
  for (int i = 0; i < 8; ++i) run.step();
  EXPECT_EQ(run.log, (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "q0", "a2", "b2", "a3"}));
  EXPECT_EQ(run.sem.waiting_keys(), 0u) << "emptied lines are dropped";
  EXPECT_EQ(run.sem.available(), 1u);
}

TEST(AsyncFairSemaphore, CancelledWaitersLeaveTheirLineAndEmptyLinesGoAway) {
  asio::io_context io;
  AsyncFairSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::vector<std::string> log;
  // Each waiter races a timer: those of "gone" time out while the permit is held.
  auto spawn = [&](const std::string& key, std::chrono::milliseconds patience) {
    asio::co_spawn(
        io,
        [&, key, patience]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer timer(co_await asio::this_coro::executor, patience);
          auto outcome = co_await (sem.acquire(key) || timer.async_wait(asio::use_awaitable));
          log.push_back(key + (outcome.index() == 0 ? " got" : " timed out"));
        },
        asio::detached);
    io.restart();
    io.poll();
  };
  spawn("gone", 5ms);
  spawn("stays", 60s);
  spawn("gone", 5ms);
  EXPECT_EQ(sem.waiting_keys(), 2u);
  while (log.size() < 2) io.run_one();
  EXPECT_EQ(log, (std::vector<std::string>{"gone timed out", "gone timed out"}));
  EXPECT_EQ(sem.waiting_keys(), 1u) << "the line of the cancelled waiters is gone";
  held->release();
  io.restart();
  io.run();
  EXPECT_EQ(log.back(), "stays got");
  EXPECT_EQ(sem.waiting_keys(), 0u);
  EXPECT_EQ(sem.available(), 1u) << "the cancelled waiters took nothing";
}

// Many keys on several threads: never more holders than permits, every waiter served once, and
// nothing left queued.
TEST(AsyncFairSemaphore, BoundsHoldersUnderContention) {
  AsyncFairSemaphore sem(2);
  Occupancy inside;
  std::atomic<int> served{0};
  run_all(4, 400, [&](std::size_t i) -> asio::awaitable<void> {
    const std::string key = "account-" + std::to_string(i % 7);
    auto permit = co_await sem.acquire(key);
    inside.enter();
    co_await yield_once();
    inside.leave();
    ++served;
  });
  EXPECT_EQ(served.load(), 400);
  EXPECT_LE(inside.peak.load(), 2);
  EXPECT_EQ(sem.waiting_keys(), 0u);
  EXPECT_EQ(sem.available(), 2u);
}

// What a download does once its row is read: it keeps only the reply's share, and the rest goes
// to whoever waits.
TEST(AsyncByteBudget, KeepGivesBackTheRestToTheWaiters) {
  asio::io_context io;
  AsyncByteBudget budget(100);
  auto peak = budget.try_reserve(80);
  ASSERT_TRUE(peak);
  bool served = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto room = co_await budget.reserve(50);
        served = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(served);
  peak->keep(90);
  EXPECT_EQ(peak->bytes(), 80u) << "keeping more than it holds changes nothing";
  peak->keep(40);
  EXPECT_EQ(peak->bytes(), 40u);
  io.restart();
  io.run();
  EXPECT_TRUE(served);
  peak->release();
  EXPECT_EQ(budget.available(), 100u);
}
