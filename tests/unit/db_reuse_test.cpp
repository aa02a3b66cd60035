// Reuse of pooled connections and of the statements run on them: the same statement text again
// with other parameters, after an abandoned or failed run, after a schema change, and an idle
// connection that died while it waited.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

#include "db/db.hpp"
#include "db_engines.hpp"

namespace korvel::db {
namespace {

using testing::run;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class ReuseTest : public testing::EngineTest {
 protected:
  DbPool one_connection_pool() {
    PoolOptions o = default_pool_options(GetParam());
    o.max_connections = 1;
    return run([&]() { return open_database(db().data_dir(), db().config(), o); });
  }
};
KORVEL_BOTH_ENGINES(ReuseTest);

TEST_P(ReuseTest, SameStatementTextGivesFreshResultsEachTime) {
  auto pool = one_connection_pool();
  run([&]() -> asio::awaitable<void> {
    co_await pool.execute("CREATE TABLE reuse_t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    for (int k = 1; k <= 3; ++k) {
      std::string v = "v" + std::to_string(k);
      co_await pool.execute("INSERT INTO reuse_t (k, v) VALUES ($1, $2)", k, v);
    }
    const std::string lookup = "SELECT v FROM reuse_t WHERE k = $1";
    for (int k : {2, 1, 3, 2}) {
      auto row = co_await pool.fetch_optional(lookup, k);
      EXPECT_EQ(row ? row->text("v") : "", "v" + std::to_string(k));
    }
    // No binding left over from the run before: a missing key finds nothing.
    auto none = co_await pool.fetch_optional(lookup, 9);
    EXPECT_FALSE(none.has_value());

    // A run abandoned after its first row starts from the first row again.
    const std::string all = "SELECT k FROM reuse_t ORDER BY k";
    for (int i = 0; i < 2; ++i) {
      auto first = co_await pool.fetch_optional(all);
      EXPECT_EQ(first ? first->int64("k") : 0, 1);
    }
    auto rows = co_await pool.fetch_all(all);
    EXPECT_EQ(rows.size(), 3u);

    // A statement that failed works again with other parameters.
    const std::string insert = "INSERT INTO reuse_t (k, v) VALUES ($1, $2)";
    bool unique = false;
    try {
      co_await pool.execute(insert, 1, "again");
    } catch (const support::Failure& f) {
      unique = f.unique_violation();
    }
    EXPECT_TRUE(unique);
    EXPECT_EQ(co_await pool.execute(insert, 4, "v4"), 1u);

    // After a schema change the same text sees the new column.
    const std::string star = "SELECT * FROM reuse_t WHERE k = $1";
    auto before = co_await pool.fetch_one(star, 1);
    EXPECT_EQ(before.size(), 2u);
    co_await pool.execute("ALTER TABLE reuse_t ADD COLUMN w TEXT");
    auto after = co_await pool.fetch_one(star, 1);
    EXPECT_EQ(after.size(), 3u);
    EXPECT_TRUE(after.has("w"));
  });
  run([&]() { return pool.close(); });
}

// A transaction whose start failed (the write lock was taken elsewhere) never lets a statement
// run outside it: the next statement tries the start again, and dropping it undoes that work.
TEST(ReuseSqlite, StatementsOfATransactionRunInsideItEvenAfterAFailedStart) {
  testing::Scratch scratch(Kind::sqlite);
  auto pool = run([&]() { return open_database(scratch.data_dir(), scratch.config()); });
  run([&]() { return pool.close(); });
  PoolOptions no_wait;
  no_wait.max_connections = 1;
  auto impatient = run([&]() { return DbPool::connect(scratch.target(), no_wait); });

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.target().location.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto rows = run([&]() -> asio::awaitable<std::int64_t> {
    {
      auto tx = co_await impatient.begin(BeginMode::write);
      std::string locked;
      try {
        co_await tx.execute("INSERT INTO kr_meta(key,value) VALUES('inside','1')");
      } catch (const support::Failure& f) {
        locked = f.message();
      }
      EXPECT_EQ(locked, "database is locked");
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      co_await tx.execute("INSERT INTO kr_meta(key,value) VALUES('inside','1')");
    }
    co_return (co_await impatient.fetch_scalar("SELECT COUNT(*) FROM kr_meta WHERE key='inside'")).int64();
  });
  sqlite3_close(other);
  EXPECT_EQ(rows, 0);
  run([&]() { return impatient.close(); });
}

// Ends the server process of a connection and waits until it has gone.
void terminate_backend(std::int64_t pid) {
  testing::pg_admin("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  // pg_terminate_backend only signals; wait until the process has gone.
  for (;;) {
    PGconn* c = PQconnectdb(testing::pg_admin_url()->c_str());
    std::string q = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
    PGresult* r = PQexec(c, q.c_str());
    bool gone = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "0";
    PQclear(r);
    PQfinish(c);
    if (gone) return;
    std::this_thread::sleep_for(20ms);
  }
}

// The idle connection's server process is ended while it waits in the pool; the next statement
// still runs, once, on a new connection, whether the check of the idle connection went out
// with it (a read, a transaction's first statement) or before it (a write on its own).
TEST_P(ReuseTest, DeadIdleConnectionIsReplacedBeforeTheStatement) {
  if (GetParam() != Kind::postgres) GTEST_SKIP() << "an SQLite connection cannot be cut from outside";
  auto pool = one_connection_pool();
  run([&]() { return pool.execute("CREATE TABLE replaced_t (shape TEXT NOT NULL, pid INTEGER NOT NULL)"); });
  auto backend = [&]() {
    return run([&]() -> asio::awaitable<std::int64_t> {
      co_return (co_await pool.fetch_scalar("SELECT pg_backend_pid()")).int64();
    });
  };
  using Shape = std::function<asio::awaitable<void>(const std::string&)>;
  const std::vector<std::pair<std::string, Shape>> shapes = {
      {"read",
       [&](const std::string&) -> asio::awaitable<void> { co_await pool.fetch_scalar("SELECT pg_backend_pid()"); }},
      {"transaction",
       [&](const std::string& shape) -> asio::awaitable<void> {
         auto tx = co_await pool.begin();
         co_await tx.execute("INSERT INTO replaced_t (shape, pid) VALUES ($1, pg_backend_pid())", shape);
         co_await tx.commit();
       }},
      {"write",
       [&](const std::string& shape) -> asio::awaitable<void> {
         co_await pool.execute("INSERT INTO replaced_t (shape, pid) VALUES ($1, pg_backend_pid())", shape);
       }},
  };
  for (const auto& [shape, statement] : shapes) {
    SCOPED_TRACE(shape);
    const auto first_pid = backend();
    terminate_backend(first_pid);
    run([&]() { return statement(shape); });
    EXPECT_NE(backend(), first_pid);
    EXPECT_EQ(pool.size(), 1u);
  }
  auto written = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> shapes_written;
    for (const auto& r : co_await pool.fetch_all("SELECT shape FROM replaced_t ORDER BY shape")) {
      shapes_written.push_back(r.text("shape"));
    }
    co_return shapes_written;
  });
  EXPECT_EQ(written, (std::vector<std::string>{"transaction", "write"}));
  run([&]() { return pool.close(); });
}

// A transaction whose first statement fails (it went out in one round trip with BEGIN) stays
// the transaction: its later statements fail inside it, dropping it undoes it, and the
// connection serves the next caller as before.
TEST_P(ReuseTest, TransactionWhoseFirstStatementFailsStaysInsideIt) {
  auto pool = one_connection_pool();
  auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    co_await pool.execute("CREATE TABLE first_t (k INTEGER PRIMARY KEY)");
    co_await pool.execute("INSERT INTO first_t (k) VALUES (1)");
    {
      auto tx = co_await pool.begin(BeginMode::write);
      for (int k : {1, 2}) {
        try {
          co_await tx.execute("INSERT INTO first_t (k) VALUES ($1)", k);
          log.push_back("inserted " + std::to_string(k));
        } catch (const support::Failure& f) {
          log.push_back(f.unique_violation() ? "duplicate" : "refused");
        }
      }
    }
    log.push_back(std::to_string((co_await pool.fetch_scalar("SELECT COUNT(*) FROM first_t")).int64()));
    co_return log;
  });
  // SQLite goes on after a failed statement; PostgreSQL refuses the rest of the transaction.
  const std::string second = GetParam() == Kind::sqlite ? "inserted 2" : "refused";
  EXPECT_EQ(outcome, (std::vector<std::string>{"duplicate", second, "1"}));
  EXPECT_EQ(pool.size(), 1u);
  run([&]() { return pool.close(); });
}

}  // namespace
}  // namespace korvel::db
