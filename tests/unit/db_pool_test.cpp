#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "db/db.hpp"
#include "db_engines.hpp"
#include "support/async.hpp"

namespace korvel::db {
namespace {

using testing::failure_of;
using testing::run;
namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> yield(int times = 20) {
  for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The keys of kr_meta that `where` selects, in order.
std::vector<std::string> meta_keys(DbPool& pool, const std::string& where) {
  return run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& r : co_await pool.fetch_all("SELECT key FROM kr_meta WHERE " + where + " ORDER BY key")) {
      out.push_back(r.text("key"));
    }
    co_return out;
  });
}

class PoolTest : public testing::EngineTest {
 protected:
  // A schema-ready database reached through a pool of one connection and the given time-out.
  DbPool narrow_pool(std::chrono::milliseconds timeout) {
    PoolOptions o = default_pool_options(GetParam());
    o.max_connections = 1;
    o.acquire_timeout = timeout;
    return run([&]() { return open_database(db().data_dir(), db().config(), o); });
  }
};
KORVEL_BOTH_ENGINES(PoolTest);

TEST_P(PoolTest, AcquireTimesOutWithoutLosingTheSlot) {
  auto pool = narrow_pool(100ms);
  run([&]() -> asio::awaitable<void> {
    {
      auto held = co_await pool.acquire();
      std::string message;
      try {
        co_await pool.acquire();
      } catch (const support::Failure& f) {
        message = f.message();
      }
      EXPECT_EQ(message, "pool timed out while waiting for an open connection");
      co_await held.execute("SELECT 1");
    }
    auto again = co_await pool.acquire();
    co_await again.execute("SELECT 1");
  });
  EXPECT_EQ(pool.size(), 1u);
  run([&]() { return pool.close(); });
}

TEST_P(PoolTest, WaitersGetConnectionsInArrivalOrder) {
  auto pool = narrow_pool(10000ms);
  std::vector<int> order;
  run(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        support::AsyncNotice all_done;
        int finished = 0;
        auto held = co_await pool.acquire();
        for (int i = 0; i < 5; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> asio::awaitable<void> {
                auto conn = co_await pool.acquire();
                order.push_back(i);
                co_await conn.execute("SELECT 1");
              },
              [&](std::exception_ptr e) {
                EXPECT_FALSE(e);
                if (++finished == 5) all_done.set();
              });
          co_await yield();  // waiter i is queued before waiter i+1 starts
        }
        { auto release = std::move(held); }
        co_await all_done.wait();
      },
      1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  run([&]() { return pool.close(); });
}

// Statements run on the pool wait in the same line as acquisitions: a released connection goes
// to the oldest waiter of either kind. A statement may run where the connection came free, but
// its caller resumes on its own context.
TEST_P(PoolTest, QueuedStatementsKeepArrivalOrderAndResumeWhereTheyWaited) {
  auto pool = narrow_pool(10000ms);
  run([&]() { return pool.execute("CREATE TABLE queue_t (n INTEGER NOT NULL, at INTEGER NOT NULL)"); });
  testing::Contexts contexts(2);
  auto held =
      contexts.on<std::optional<PooledConnection>>(0, [&]() -> asio::awaitable<std::optional<PooledConnection>> {
        auto conn = co_await pool.acquire();
        co_await conn.execute("SELECT 1");
        co_return std::move(conn);
      });
  // Each insert records how many ran before it.
  const std::string insert = "INSERT INTO queue_t (n, at) VALUES ($1, (SELECT COUNT(*) FROM queue_t))";
  std::promise<void> queued;
  std::vector<bool> resumed_at_home(5, false);
  auto waiters = asio::co_spawn(
      contexts.context(1),
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        support::AsyncNotice all_done;
        int finished = 0;
        for (int i = 0; i < 5; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> asio::awaitable<void> {
                if (i == 2) {
                  auto conn = co_await pool.acquire();
                  co_await conn.execute(insert, i);
                } else {
                  co_await pool.execute(insert, i);
                }
                resumed_at_home[i] = std::this_thread::get_id() == contexts.thread_of(1);
              },
              [&](std::exception_ptr e) {
                EXPECT_FALSE(e);
                if (++finished == 5) all_done.set();
              });
          co_await yield();  // waiter i is queued before waiter i+1 starts
        }
        queued.set_value();
        co_await all_done.wait();
      },
      asio::use_future);
  queued.get_future().wait();
  contexts.on<bool>(0, [&]() -> asio::awaitable<bool> {
    held.reset();
    co_return true;
  });
  waiters.get();
  auto order = run([&]() -> asio::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> n;
    for (const auto& r : co_await pool.fetch_all("SELECT n FROM queue_t ORDER BY at")) n.push_back(r.int64("n"));
    co_return n;
  });
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(resumed_at_home, std::vector<bool>(5, true));
  EXPECT_EQ(pool.size(), 1u);
  run([&]() { return pool.close(); });
}

TEST_P(PoolTest, CloseRefusesAtOnceAndWaitsForConnectionsInUse) {
  auto pool = narrow_pool(10000ms);
  std::vector<std::string> log;
  run(
      [&]() -> asio::awaitable<void> {
        auto held = co_await pool.acquire();
        support::AsyncNotice closed;
        asio::co_spawn(co_await asio::this_coro::executor, pool.close(), [&](std::exception_ptr) {
          log.push_back("closed");
          closed.set();
        });
        co_await yield();
        EXPECT_TRUE(pool.is_closed());
        try {
          co_await pool.acquire();
        } catch (const support::Failure& f) {
          log.push_back(f.message());
        }
        co_await held.execute("SELECT 1");  // a connection in use keeps working
        log.push_back("released");
        { auto release = std::move(held); }
        co_await closed.wait();
      },
      1);
  EXPECT_EQ(log,
            (std::vector<std::string>{"attempted to acquire a connection on a closed pool", "released", "closed"}));
  EXPECT_EQ(pool.size(), 0u);
}

// A dropped transaction is rolled back before its connection serves anyone else; a committed
// one gives its connection back at once, even while the object lives on.
TEST_P(PoolTest, TransactionsRollBackWhenDroppedAndReleaseOnCommit) {
  auto pool = narrow_pool(2000ms);
  auto markers = run([&]() -> asio::awaitable<std::vector<std::string>> {
    {
      auto tx = co_await pool.begin();
      co_await tx.execute("INSERT INTO kr_meta(key,value) VALUES('dropped','1')");
    }
    auto tx = co_await pool.begin(BeginMode::write);
    co_await tx.execute("INSERT INTO kr_meta(key,value) VALUES('kept','1')");
    co_await tx.commit();
    std::vector<std::string> keys;
    for (const auto& r : co_await pool.fetch_all("SELECT key FROM kr_meta ORDER BY key")) keys.push_back(r.text("key"));
    std::string after_commit;
    try {
      co_await tx.execute("SELECT 1");
    } catch (const support::Failure& f) {
      after_commit = f.message();
    }
    keys.push_back(after_commit);
    co_return keys;
  });
  EXPECT_EQ(markers, (std::vector<std::string>{"admin_lock", "kept", "version",
                                               "the connection of this handle was already given back"}));
  run([&]() { return pool.close(); });
}

TEST_P(PoolTest, StreamsRowsInQueryOrderInsideASnapshot) {
  auto pool = run([&]() { return open_database(db().data_dir(), db().config()); });
  constexpr int kEvents = 700;
  run([&]() -> asio::awaitable<void> {
    auto tx = co_await pool.begin(BeginMode::write);
    for (int i = 0; i < kEvents; ++i) {
      Event e{"e-" + std::to_string(1000 + i), kEvents - i, "u", "d", "upload", "skins", 200, i, i, "", ""};
      co_await insert_event(tx, e);
    }
    co_await tx.commit();
  });
  auto seen = run([&]() -> asio::awaitable<std::vector<std::int64_t>> {
    auto tx = co_await pool.begin();
    if (tx.kind() == Kind::postgres) co_await tx.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY");
    std::vector<std::int64_t> at;
    {
      auto rows = co_await tx.stream("SELECT * FROM kr_events ORDER BY at,id");
      while (auto row = co_await rows.next()) at.push_back(event_from_row(*row).at);
    }
    co_await tx.commit();
    co_return at;
  });
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.front(), 1);
  run([&]() { return pool.close(); });
}

// Many tasks on several threads raise one user's revision in transactions of their own.
TEST_P(PoolTest, ConcurrentRevisionBumpsLoseNothing) {
  auto pool = run([&]() { return open_database(db().data_dir(), db().config()); });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await pool.acquire();
    User u{"uid", "Ann", "ann", "", "p", "user", "active", 1, 0, 0, ""};
    co_await insert_user(conn, u);
  });
  constexpr int kTasks = 48;
  std::atomic<int> failures{0};
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    support::AsyncNotice done;
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto tx = co_await pool.begin(BeginMode::write);
            co_await bump_user_revision(tx, "uid");
            co_await tx.commit();
          },
          [&](std::exception_ptr e) {
            if (e) ++failures;
            if (++finished == kTasks) done.set();
          });
    }
    co_await done.wait();
  });
  EXPECT_EQ(failures.load(), 0);
  auto revision = run([&]() -> asio::awaitable<std::int64_t> {
    co_return (co_await pool.fetch_scalar("SELECT revision FROM kr_users WHERE id='uid'")).int64();
  });
  EXPECT_EQ(revision, kTasks);
  run([&]() { return pool.close(); });
}

// Write transactions run as one job each take the writer in the same arrival order as every other
// acquisition, within the same time-out; one commits when its work returns, and one whose work
// throws is rolled back and hands the exception to its caller, leaving the connection usable.
TEST_P(PoolTest, WriteTransactionsKeepTheOrderAndCommitOrRollBackWhole) {
  auto pool = narrow_pool(10000ms);
  std::vector<std::string> order;
  std::string refused;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    support::AsyncNotice all_done;
    std::atomic<int> finished{0};
    auto held = co_await pool.begin(BeginMode::write);
    co_await held.execute("INSERT INTO kr_meta(key,value) VALUES('held','1')");
    auto done = [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const support::Invalid& i) {
          refused = i.message();
        }
      }
      if (++finished == 4) all_done.set();
    };
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            if (i == 2) {
              // A plain acquisition in the same queue.
              auto conn = co_await pool.acquire();
              order.push_back("acquire");
              co_return;
            }
            std::function<void(Batch&)> work = [&, i](Batch& tx) {
              order.push_back("job" + std::to_string(i));
              tx.execute("INSERT INTO kr_meta(key,value) VALUES($1,'1')", "job" + std::to_string(i));
              if (i == 1) throw support::Invalid("refused after its insert");
            };
            co_await pool.write_transaction(std::move(work));
          },
          done);
      co_await yield();
    }
    EXPECT_TRUE(order.empty());
    co_await held.commit();
    co_await all_done.wait();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"job0", "job1", "acquire", "job3"}));
  EXPECT_EQ(refused, "refused after its insert");
  EXPECT_EQ(meta_keys(pool, "key LIKE 'job%' OR key='held'"), (std::vector<std::string>{"held", "job0", "job3"}));
  EXPECT_EQ(pool.size(), 1u);
  run([&]() { return pool.close(); });
}

TEST_P(PoolTest, WriteTransactionTimesOutWithoutLosingTheSlot) {
  auto pool = narrow_pool(100ms);
  bool ran = false;
  auto message = failure_of([&]() -> asio::awaitable<void> {
    auto held = co_await pool.acquire();
    std::function<void(Batch&)> work = [&](Batch&) { ran = true; };
    co_await pool.write_transaction(std::move(work));
  });
  EXPECT_EQ(message, "pool timed out while waiting for an open connection");
  EXPECT_FALSE(ran);
  run([&]() -> asio::awaitable<void> {
    std::function<void(Batch&)> work = [&](Batch& tx) {
      tx.execute("SELECT 1");
      ran = true;
    };
    co_await pool.write_transaction(std::move(work));
  });
  EXPECT_TRUE(ran);
  run([&]() { return pool.close(); });
}

// Runs `count` write jobs: job 0 first, holding the writer a while inside its work, then the others,
// which queue behind it in order. `work(i, tx)` is job i's work; returns each job's outcome.
std::vector<std::exception_ptr> run_queued_write_jobs(DbPool& pool, int count,
                                                      const std::function<void(int, Batch&)>& work) {
  std::vector<std::exception_ptr> outcomes(static_cast<std::size_t>(count));
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    support::AsyncNotice all_done;
    std::atomic<int> finished{0};
    std::atomic<bool> first_running{false};
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            std::function<void(Batch&)> job = [&, i](Batch& tx) {
              if (i == 0) {
                first_running = true;
                // Long enough for the others to queue behind it.
                std::this_thread::sleep_for(200ms);
              }
              work(i, tx);
            };
            co_await pool.write_transaction(std::move(job));
          },
          [&, i](std::exception_ptr e) {
            outcomes[static_cast<std::size_t>(i)] = e;
            if (++finished == count) all_done.set();
          });
      if (i == 0) {
        while (!first_running) co_await yield(1);
      }
      co_await yield();
    }
    co_await all_done.wait();
  });
  return outcomes;
}

// Write jobs that queue behind a running one: each still acts as if it ran alone, in line.
// One that throws after its insert and one whose insert breaks a unique key leave no row, the
// others commit, and a later job sees what the earlier ones of the line wrote.
TEST_P(PoolTest, WriteJobsQueuedBehindARunningOneStillFailAlone) {
  auto pool = narrow_pool(10000ms);
  std::int64_t seen_by_job3 = -1;
  auto outcomes = run_queued_write_jobs(pool, 5, [&](int i, Batch& tx) {
    if (i == 3) seen_by_job3 = tx.fetch_scalar("SELECT COUNT(*) FROM kr_meta WHERE key LIKE 'job%'").int64();
    tx.execute("INSERT INTO kr_meta(key,value) VALUES($1,'1')",
               i == 2 ? std::string("job0") : "job" + std::to_string(i));
    if (i == 1) throw support::Invalid("refused after its insert");
  });
  std::vector<std::string> texts;
  for (auto& e : outcomes) {
    std::string text = "ok";
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const support::Failure& f) {
        text = f.unique_violation() ? "unique" : f.message();
      }
    }
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "refused after its insert", "unique", "ok", "ok"}));
  EXPECT_EQ(seen_by_job3, 1);
  EXPECT_EQ(meta_keys(pool, "key LIKE 'job%'"), (std::vector<std::string>{"job0", "job3", "job4"}));
  run([&]() { return pool.close(); });
}

// On SQLite the jobs queued behind a running one share its commit. When that commit fails (here
// a deferred foreign key that one job broke), no job it held is reported committed, and the
// writer goes on to commit the next job on its own.
TEST(PoolSqlite, WriteJobsSharingACommitAllFailWhenItFails) {
  testing::Scratch scratch(Kind::sqlite);
  auto pool = run([&]() { return open_database(scratch.data_dir(), scratch.config()); });
  run([&]() -> asio::awaitable<void> {
    co_await pool.execute("CREATE TABLE t_parent(id INTEGER PRIMARY KEY)");
    co_await pool.execute("CREATE TABLE t_child(parent INTEGER REFERENCES t_parent(id) DEFERRABLE INITIALLY DEFERRED)");
  });
  auto outcomes = run_queued_write_jobs(pool, 3, [](int i, Batch& tx) {
    // Job 1 names a parent that does not exist: only the commit finds out.
    tx.execute("INSERT INTO t_child(parent) VALUES($1)", std::int64_t{i == 1 ? 99 : 0});
    if (i != 1) tx.execute("INSERT OR IGNORE INTO t_parent(id) VALUES(0)");
  });
  for (auto& e : outcomes) EXPECT_TRUE(e) << "a job reported committed though its commit failed";
  auto counts = run([&]() -> asio::awaitable<std::pair<std::int64_t, std::int64_t>> {
    std::function<void(Batch&)> again = [](Batch& tx) { tx.execute("INSERT INTO t_parent(id) VALUES(5)"); };
    co_await pool.write_transaction(std::move(again));
    co_return std::pair{(co_await pool.fetch_scalar("SELECT COUNT(*) FROM t_child")).int64(),
                        (co_await pool.fetch_scalar("SELECT COUNT(*) FROM t_parent")).int64()};
  });
  EXPECT_EQ(counts, (std::pair<std::int64_t, std::int64_t>{0, 1}));
  run([&]() { return pool.close(); });
}

// Many write transactions on several threads, each raising one user's revision and reading the
// row back: every one sees its own raise, none is lost.
TEST_P(PoolTest, ConcurrentWriteTransactionsLoseNothing) {
  auto pool = run([&]() { return open_database(db().data_dir(), db().config()); });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await pool.acquire();
    User u{"uid", "Ann", "ann", "", "p", "user", "active", 1, 0, 0, ""};
    co_await insert_user(conn, u);
  });
  constexpr int kTasks = 48;
  std::atomic<int> failures{0};
  std::mutex seen_mutex;
  std::vector<std::int64_t> seen;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    support::AsyncNotice done;
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            std::function<void(Batch&)> work = [&](Batch& tx) {
              const User fresh = bump_user_revision(tx, "uid");
              std::lock_guard lock(seen_mutex);
              seen.push_back(fresh.revision);
            };
            co_await pool.write_transaction(std::move(work));
          },
          [&](std::exception_ptr e) {
            if (e) ++failures;
            if (++finished == kTasks) done.set();
          });
    }
    co_await done.wait();
  });
  EXPECT_EQ(failures.load(), 0);
  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> expected(kTasks);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(seen, expected);
  run([&]() { return pool.close(); });
}

// A reader that gives up on a long result, by a failing row callback or by leaving a stream,
// does not wait for the rest: the statement is stopped on the server. The last row would take a
// minute and then advance a sequence; the sequence never moves, and the one connection goes on
// to serve the next statement cleanly.
TEST(PoolPostgres, ALongResultItsReaderLeavesIsStoppedNotWaitedOut) {
  if (!testing::pg_admin_url()) {
    if (testing::in_ci()) FAIL() << "PostgreSQL test server missing under CI";
    GTEST_SKIP() << "PostgreSQL not available: skipping PostgreSQL tests";
  }
  testing::Scratch scratch(Kind::postgres);
  PoolOptions o = default_pool_options(Kind::postgres);
  o.max_connections = 1;
  auto pool = run([&]() { return open_database(scratch.data_dir(), scratch.config(), o); });
  const std::string slow =
      "SELECT g, repeat('x', 2000) AS pad, "
      "CASE WHEN g = 300 THEN (SELECT nextval('probe') FROM pg_sleep(60)) END AS tail "
      "FROM generate_series(1, 300) g";
  auto probe_moved = [&]() {
    return run([&]() -> asio::awaitable<bool> {
      co_return (co_await pool.fetch_scalar("SELECT is_called FROM probe")).int64() != 0;
    });
  };
  run([&]() { return pool.execute("CREATE SEQUENCE probe"); });

  auto message = failure_of([&]() -> asio::awaitable<void> {
    auto tx = co_await pool.begin();
    co_await tx.for_each_row(slow, [](Row&) { throw support::Failure("enough rows"); });
  });
  EXPECT_EQ(message, "enough rows");
  EXPECT_FALSE(probe_moved());

  auto first = run([&]() -> asio::awaitable<std::int64_t> {
    auto tx = co_await pool.begin();
    auto rows = co_await tx.stream(slow);
    auto row = co_await rows.next();
    co_return row ? row->at(0).int64() : 0;
  });
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(probe_moved());

  auto next = run([&]() -> asio::awaitable<std::int64_t> {
    auto tx = co_await pool.begin();
    auto value = (co_await tx.fetch_scalar("SELECT 41 + 1")).int64();
    co_await tx.commit();
    co_return value;
  });
  EXPECT_EQ(next, 42);
  EXPECT_EQ(pool.size(), 1u);
  run([&]() { return pool.close(); });
}

// Connection failures: a server that is not there is retried until the time-out; a bad URL
// fails at once without echoing any of it (it may hold the password); an unknown database
// fails at once with the server's own text.
TEST(PoolPostgres, RefusedConnectionsAreRetriedOtherErrorsAreNot) {
  auto missing = std::filesystem::temp_directory_path() / ("korvel-nopg-" + support::new_uuid_v4());
  PoolOptions quick;
  quick.acquire_timeout = 300ms;
  auto refused = failure_of([&]() -> asio::awaitable<void> {
    ConnectTarget nobody{Kind::postgres, "postgresql://postgres@/postgres?host=" + missing.string() + "&port=5999"};
    co_await DbPool::connect(nobody, quick);
  });
  EXPECT_EQ(refused, "pool timed out while waiting for an open connection");

  auto malformed = failure_of([&]() -> asio::awaitable<void> {
    ConnectTarget bad{Kind::postgres, "postgresql://postgres@/x?nosuchoption=1"};
    co_await DbPool::connect(bad, quick);
  });
  EXPECT_EQ(malformed, "invalid PostgreSQL connection URL");
  auto secret = failure_of([&]() -> asio::awaitable<void> {
    ConnectTarget bad{Kind::postgres, "postgresql://postgres:pa%zzss@/x"};
    co_await DbPool::connect(bad, quick);
  });
  EXPECT_EQ(secret, "invalid PostgreSQL connection URL");

  auto admin = testing::pg_admin_url();
  if (!admin) {
    if (testing::in_ci()) FAIL() << "PostgreSQL test server missing under CI";
    GTEST_SKIP() << "PostgreSQL not available: skipping PostgreSQL tests";
  }
  std::string url = *admin;
  url.replace(url.find("@/postgres?"), 11, "@/no_such_database?");
  PoolOptions patient;
  auto unknown = failure_of([&]() -> asio::awaitable<void> {
    ConnectTarget target{Kind::postgres, url};
    co_await DbPool::connect(target, patient);
  });
  EXPECT_NE(unknown.find("no_such_database"), std::string::npos) << unknown;
}

// A server that is not there yet and then appears: the open waits for it and succeeds.
TEST(PoolPostgres, ServerThatAppearsLaterIsWaitedFor) {
  auto admin = testing::pg_admin_url();
  if (!admin) {
    if (testing::in_ci()) FAIL() << "PostgreSQL test server missing under CI";
    GTEST_SKIP() << "PostgreSQL not available: skipping PostgreSQL tests";
  }
  // The test server listens on DIR/.s.PGSQL.PORT; point the pool at an empty directory that
  // gains a link to that socket only after a while.
  const std::string& url = *admin;
  const auto host_at = url.find("host=") + 5;
  const auto host_end = url.find('&', host_at);
  const std::string socket_dir = url.substr(host_at, host_end - host_at);
  const std::string port = url.substr(url.find("port=") + 5);
  const auto later = std::filesystem::temp_directory_path() / ("korvel-pg-later-" + support::new_uuid_v4());
  std::filesystem::create_directories(later);
  std::string moved = url;
  moved.replace(host_at, host_end - host_at, later.string());

  std::thread appear([&] {
    std::this_thread::sleep_for(800ms);
    std::filesystem::create_symlink(std::filesystem::path(socket_dir) / (".s.PGSQL." + port),
                                    later / (".s.PGSQL." + port));
  });
  PoolOptions patient;
  patient.acquire_timeout = 10000ms;
  const auto started = std::chrono::steady_clock::now();
  auto message = failure_of([&]() -> asio::awaitable<void> {
    ConnectTarget target{Kind::postgres, moved};
    auto pool = co_await DbPool::connect(target, patient);
    co_await pool.execute("SELECT 1");
    co_await pool.close();
  });
  appear.join();
  std::filesystem::remove_all(later);
  EXPECT_EQ(message, "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
}

// A server that accepts the connection but never answers: the attempt runs into the time-out
// and the caller gets the pool's time-out, not the driver's.
TEST(PoolPostgres, SilentServerEndsInThePoolTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  PoolOptions quick;
  quick.acquire_timeout = 2000ms;
  auto silent = failure_of([&]() -> asio::awaitable<void> {
    ConnectTarget target{Kind::postgres,
                         "postgresql://postgres@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/postgres"};
    co_await DbPool::connect(target, quick);
  });
  ::close(listener);
  EXPECT_EQ(silent, "pool timed out while waiting for an open connection");
}

}  // namespace
}  // namespace korvel::db
