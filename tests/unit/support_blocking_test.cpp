#include "support/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using korvel::support::blocking_pool;
using korvel::support::run_blocking;

namespace {

// Holds every pool thread until released, so that further jobs stay queued.
class PoolPlug {
 public:
  PoolPlug() {
    for (int i = 0; i < 256; ++i) {
      asio::post(blocking_pool(), [this] {
        std::unique_lock lock(m_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
        --held_;
        cv_.notify_all();
      });
    }
    // Every thread is taken once the count stops rising.
    std::unique_lock lock(m_);
    int seen = -1;
    while (seen != held_) {
      seen = held_;
      cv_.wait_for(lock, 200ms, [&] { return held_ != seen; });
    }
  }
  ~PoolPlug() { release(); }
  void release() {
    std::unique_lock lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

TEST(RunBlocking, ReturnsTheValueAndCarriesTheException) {
  asio::io_context io;
  auto value = run_on(io, []() -> asio::awaitable<std::string> {
    auto text = co_await run_blocking([] { return std::string("done"); });
    bool thrown = false;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "boom";
    }
    co_return thrown ? text : "no exception";
  }());
  EXPECT_EQ(value, "done");
}

// The time limit's race: the timer wins while the job runs. The job is not abandoned: the race
// ends only after it, and nothing it touches is gone.
TEST(RunBlocking, ACancelledRunningJobFinishesBeforeTheAwaitEnds) {
  asio::io_context io;
  std::atomic<bool> finished{false};
  // A named closure: a coroutine's captures live in it.
  auto race = [&]() -> asio::awaitable<std::string> {
    std::vector<int> caller_state(1000, 7);
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto work = [&] {
      std::this_thread::sleep_for(150ms);
      caller_state.assign(1000, 8);  // the caller's frame must still be there
      finished = true;
      return 1;
    };
    auto result = co_await (run_blocking(work) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return result.index() == 1 && finished&& caller_state[999] == 8 ? "timer, after the job" : "wrong order";
  };
  auto outcome = run_on(io, race());
  EXPECT_EQ(outcome, "timer, after the job");
}

TEST(RunBlocking, ACancelledQueuedJobIsDroppedUnrun) {
  asio::io_context io;
  std::atomic<bool> ran{false};
  PoolPlug plug;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool completed = false;
  auto queued = [&]() -> asio::awaitable<void> { co_await run_blocking([&] { ran = true; }); };
  asio::co_spawn(io, queued(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   completed = true;
                   error = e;
                 }));
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  plug.release();
  ASSERT_TRUE(completed);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Once the pool is free again the dropped job still does not run.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran);
}
