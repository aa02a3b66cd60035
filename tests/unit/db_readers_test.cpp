// Reads outside transactions on the runtime's shape (one io_context per thread): on SQLite they
// run on read-only connections kept per io_context, inline when short. They must see every
// committed write at once, and a long read must never hold up the reads of other requests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "db/db.hpp"
#include "db_engines.hpp"
#include "support/async.hpp"
#include "support/blocking.hpp"

namespace korvel::db {
namespace {

using testing::Contexts;
using testing::run;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A read that takes a good while on either engine and returns 1.
std::string slow_read(Kind kind) {
  return kind == Kind::sqlite
             ? "SELECT count(*) > 0 AS slow FROM (WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r "
               "WHERE x < 3000000) SELECT x FROM r)"
             : "SELECT 1 AS slow FROM pg_sleep(0.5)";
}

class ReadersTest : public testing::EngineTest {};
KORVEL_BOTH_ENGINES(ReadersTest);

// Each committed change, made on one context, is what the very next read on every context
// returns: no reader keeps an older snapshot.
TEST_P(ReadersTest, CommittedWriteIsVisibleToTheNextReadOnEveryContext) {
  auto pool = run([&]() { return open_database(db().data_dir(), db().config()); });
  Contexts contexts(4);
  for (int i = 1; i <= 40; ++i) {
    contexts.on<bool>(static_cast<std::size_t>(i) % contexts.size(), [&, i]() -> asio::awaitable<bool> {
      auto tx = co_await pool.begin(BeginMode::write);
      co_await tx.execute("INSERT INTO kr_meta(key,value) VALUES('counter',$1) ON CONFLICT(key) DO UPDATE SET value=$1",
                          std::to_string(i));
      co_await tx.commit();
      co_return true;
    });
    for (std::size_t c = 0; c < contexts.size(); ++c) {
      auto seen = contexts.on<std::string>(c, [&]() -> asio::awaitable<std::string> {
        co_return (co_await pool.fetch_scalar("SELECT value FROM kr_meta WHERE key='counter'")).text();
      });
      ASSERT_EQ(seen, std::to_string(i)) << "context " << c;
    }
  }
  if (GetParam() == Kind::sqlite) {
    EXPECT_GE(pool.reader_count(), contexts.size());
    EXPECT_EQ(pool.size(), 1u);  // one writer, whatever the readers
  }
  run([&]() { return pool.close(); });
  EXPECT_EQ(pool.reader_count(), 0u);
}

// Statements read together see what was committed last, on every context. One that overruns
// the inline limit starts the whole read again on the blocking pool, so the work runs twice and
// its last run counts. PostgreSQL runs nothing and leaves the reads to the caller.
TEST_P(ReadersTest, ReadTogetherSeesTheLastCommitAndRunsAgainPastItsLimit) {
  auto pool = run([&]() { return open_database(db().data_dir(), db().config()); });
  const bool sqlite = GetParam() == Kind::sqlite;
  Contexts contexts(4);
  for (int i = 1; i <= 10; ++i) {
    contexts.on<bool>(0, [&, i]() -> asio::awaitable<bool> {
      co_await pool.execute(
          "INSERT INTO kr_meta(key,value) VALUES('counter',$1) ON CONFLICT(key) DO UPDATE SET value=$1",
          std::to_string(i));
      co_return true;
    });
    for (std::size_t c = 0; c < contexts.size(); ++c) {
      auto seen = contexts.on<std::string>(c, [&]() -> asio::awaitable<std::string> {
        std::string both;
        std::function<void(Batch&)> work = [&](Batch& tx) {
          both = tx.fetch_scalar("SELECT value FROM kr_meta WHERE key='counter'").text() + "/" +
                 tx.fetch_scalar("SELECT value FROM kr_meta WHERE key='counter'").text();
        };
        const bool ran = co_await pool.read_together(work);
        co_return ran ? both : "not run";
      });
      ASSERT_EQ(seen, sqlite ? std::to_string(i) + "/" + std::to_string(i) : "not run") << "context " << c;
    }
  }
  int runs = 0;
  std::int64_t slow = 0;
  auto ran = run([&]() -> asio::awaitable<bool> {
    std::function<void(Batch&)> work = [&](Batch& tx) {
      ++runs;
      slow = tx.fetch_scalar(slow_read(GetParam())).int64();
    };
    co_return co_await pool.read_together(work);
  });
  EXPECT_EQ(ran, sqlite);
  EXPECT_EQ(runs, sqlite ? 2 : 0);
  EXPECT_EQ(slow, sqlite ? 1 : 0);
  run([&]() { return pool.close(); });
}

// A long read on one request, short reads on others on the same thread: the short ones all
// finish first (inline reads give way to the blocking pool past their time limit).
TEST_P(ReadersTest, LongReadNeverHoldsUpShortOnes) {
  auto pool = run([&]() { return open_database(db().data_dir(), db().config()); });
  auto order = run(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> done;
        support::AsyncNotice all;
        int finished = 0;
        const int shorts = 20;
        auto note = [&](std::string what) {
          done.push_back(std::move(what));
          if (++finished == shorts + 1) all.set();
        };
        const std::string slow = slow_read(GetParam());
        asio::co_spawn(
            ex, [&]() -> asio::awaitable<void> { co_await pool.fetch_scalar(slow); },
            [&](std::exception_ptr e) { note(e ? "slow failed" : "slow"); });
        // Let the long read start before the short ones.
        asio::steady_timer pause(ex, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        for (int i = 0; i < shorts; ++i) {
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                co_await pool.fetch_scalar("SELECT value FROM kr_meta WHERE key='version'");
              },
              [&](std::exception_ptr e) { note(e ? "short failed" : "short"); });
        }
        co_await all.wait();
        co_return done;
      },
      1);
  std::vector<std::string> expected(20, "short");
  expected.push_back("slow");
  EXPECT_EQ(order, expected);
  run([&]() { return pool.close(); });
}

// A read inside a write transaction that runs past the inline limit moves to the blocking pool
// without costing the transaction what it wrote before it.
TEST(ReadersSqlite, LongReadInsideATransactionKeepsItsWrites) {
  testing::Scratch scratch(Kind::sqlite);
  auto pool = run([&]() { return open_database(scratch.data_dir(), scratch.config()); });
  auto kept = run([&]() -> asio::awaitable<std::int64_t> {
    auto tx = co_await pool.begin(BeginMode::write);
    co_await tx.execute("INSERT INTO kr_meta(key,value) VALUES('before','1')");
    auto slow = (co_await tx.fetch_scalar(slow_read(Kind::sqlite))).int64();
    EXPECT_EQ(slow, 1);
    co_await tx.execute("INSERT INTO kr_meta(key,value) VALUES('after','1')");
    co_await tx.commit();
    co_return (co_await pool.fetch_scalar("SELECT count(*) FROM kr_meta WHERE key IN ('before','after')")).int64();
  });
  EXPECT_EQ(kept, 2);
  run([&]() { return pool.close(); });
}

// A read cut off while its context's first reader is still being opened (the open waits in a
// busy blocking pool) gives its place back: the pool still counts no reader and closes.
TEST(ReadersSqlite, ReadCancelledWhileItsReaderOpensGivesThePlaceBack) {
  using namespace asio::experimental::awaitable_operators;
  testing::Scratch scratch(Kind::sqlite);
  auto pool = run([&]() { return open_database(scratch.data_dir(), scratch.config()); });
  const std::size_t readers_before = pool.reader_count();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 256; ++i) asio::post(support::blocking_pool(), [released] { released.wait(); });
  Contexts contexts(1);
  const bool cut_off = contexts.on<bool>(0, [&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (pool.fetch_scalar("SELECT 1") || limit.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  });
  release.set_value();
  EXPECT_TRUE(cut_off);
  ASSERT_EQ(pool.reader_count(), readers_before);
  run([&]() { return pool.close(); });
  EXPECT_EQ(pool.reader_count(), 0u);
}

// Waiters for the writer leave the line when their deadline passes or their request is
// cancelled, and the one behind them still gets the connection in turn.
TEST_P(ReadersTest, WaitersLeaveTheLineOnTimeOutAndCancellation) {
  PoolOptions o = default_pool_options(GetParam());
  o.max_connections = 1;
  o.acquire_timeout = 1000ms;
  // "next" joins the line at least this long after "late", so its deadline comes that much
  // later: the connection is given back as soon as "late" has left, and this is only the guard
  // for how long a busy machine may take from that time-out to the release.
  constexpr auto kBehind = 500ms;
  auto pool = run([&]() { return open_database(db().data_dir(), db().config(), o); });
  // Waiting to acquire, and a statement on the pool waiting for its connection.
  for (bool statement : {false, true}) {
    SCOPED_TRACE(statement ? "statement" : "acquire");
    auto outcome = run(
        [&]() -> asio::awaitable<std::vector<std::string>> {
          using namespace asio::experimental::awaitable_operators;
          auto ex = co_await asio::this_coro::executor;
          std::vector<std::string> log;
          support::AsyncNotice all;
          support::AsyncNotice cancelled_left;
          support::AsyncNotice late_left;
          int finished = 0;
          auto held = co_await pool.acquire();
          auto waiter = [&](std::string name, support::AsyncNotice* left) -> asio::awaitable<void> {
            try {
              if (statement) {
                co_await pool.execute("UPDATE kr_meta SET value=value WHERE key='version'");
              } else {
                auto conn = co_await pool.acquire();
              }
              log.push_back(name + " got it");
            } catch (const support::Failure& f) {
              log.push_back(name + ": " + f.message());
            }
            if (left) left->set();
          };
          auto done = [&](std::exception_ptr e) {
            if (e) log.push_back("failed");
            if (++finished == 3) all.set();
          };
          // Cancelled after 50 ms by the timer it races, as a request's time limit does.
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
                auto r = co_await (waiter("cancelled", nullptr) || limit.async_wait(asio::use_awaitable));
                if (r.index() == 1) log.push_back("cancelled gave up");
                cancelled_left.set();
              },
              done);
          asio::co_spawn(ex, waiter("late", &late_left), done);
          co_await cancelled_left.wait();
          asio::steady_timer behind(ex, kBehind);
          co_await behind.async_wait(asio::use_awaitable);
          asio::co_spawn(ex, waiter("next", nullptr), done);
          // Released once "late" has timed out, while "next" still waits.
          co_await late_left.wait();
          { auto release = std::move(held); }
          co_await all.wait();
          co_return log;
        },
        1);
    EXPECT_EQ(outcome,
              (std::vector<std::string>{"cancelled gave up",
                                        "late: pool timed out while waiting for an open connection", "next got it"}));
  }
  run([&]() { return pool.close(); });
}

}  // namespace
}  // namespace korvel::db
