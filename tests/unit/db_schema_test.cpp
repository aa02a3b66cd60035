/*
 * Tests that opening a data directory creates the kr_ schema, seeds kr_meta, adds source_ip to an
 * older events table and refuses unknown versions without keeping any of its changes. The TEST_P
 * cases run once for each engine. The helpers describe, meta_rows, open and close each wrap one
 * awaitable in run, so the test bodies stay synchronous. describe reads the catalog in a form both
 * engines share, so one expected map serves both. make_older_schema builds the older layout on a
 * raw pool before open_database ever sees the directory. The SQLite-only tests cover an open that
 * waits on a concurrent writer and the text of a directory failure.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "db_engines.hpp"
#include "support/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::db {
namespace {

using testing::failure_of;
using testing::run;
namespace asio = boost::asio;

using SchemaTest = testing::EngineTest;
// GetParam() in the TEST_P cases below is the engine Kind under test. It is compared with
// Kind::sqlite to choose engine-specific checks and passed to Scratch to build per-case
// directories.
KORVEL_BOTH_ENGINES(SchemaTest);

// Tables and named indexes of the kr_ schema, with each table's columns, as the engine reports.
std::map<std::string, std::vector<std::string>> describe(DbPool& pool) {
  return run([&]() -> asio::awaitable<std::map<std::string, std::vector<std::string>>> {
    std::map<std::string, std::vector<std::string>> out;
    std::vector<Row> objects;
    // Both branches return rows with the same name and type columns ordered by name, so the
    // resulting map compares equal across engines.
    if (pool.kind() == Kind::sqlite) {
      objects = co_await pool.fetch_all(
          "SELECT name, type FROM sqlite_master WHERE name LIKE 'kr%' AND type IN ('table','index') ORDER BY name");
    } else {
      // On PostgreSQL every table of the current schema is listed, not only kr ones, while indexes
      // are filtered by the kr prefix. ORDER BY 1 sorts the combined UNION ALL list by name.
      objects = co_await pool.fetch_all(
          "SELECT tablename AS name, 'table' AS type FROM pg_tables WHERE schemaname=current_schema() "
          "UNION ALL SELECT indexname, 'index' FROM pg_indexes WHERE schemaname=current_schema() "
          "AND indexname LIKE 'kr%' ORDER BY 1");
    }
    for (const auto& o : objects) {
      auto name = o.text("name");
      std::vector<std::string> columns;
      if (o.text("type") == "table") {
        std::vector<Row> cols;
        if (pool.kind() == Kind::sqlite) {
          cols = co_await pool.fetch_all("SELECT name FROM pragma_table_info($1) ORDER BY cid", name);
        } else {
          // ordinal_position gives the same declaration order on PostgreSQL, so both engines yield
          // identical vectors.
          cols = co_await pool.fetch_all(
              "SELECT column_name AS name FROM information_schema.columns WHERE table_schema=current_schema() "
              "AND table_name=$1 ORDER BY ordinal_position",
              name);
        }
        for (const auto& c : cols) columns.push_back(c.text("name"));
      }
      // Indexes get an empty vector, so count(name) finds them while no columns are compared for
      // them.
      out[name] = columns;
    }
    co_return out;
  });
}

// Reads all of kr_meta into a key to value map. Tests compare the map whole, so any extra or
// missing key fails them.
std::map<std::string, std::string> meta_rows(DbPool& pool) {
  return run([&]() -> asio::awaitable<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    for (const auto& r : co_await pool.fetch_all("SELECT key, value FROM kr_meta"))
      out[r.text("key")] = r.text("value");
    co_return out;
  });
}

// Goes through open_database with the scratch directory and config: the call whose creation,
// migration and version checks these tests exercise.
DbPool open(const testing::Scratch& s) {
  return run([&]() { return open_database(s.data_dir(), s.config()); });
}

void close(DbPool& pool) {
  run([&]() { return pool.close(); });
}

// Masking with 07777 keeps only the permission bits, so a directory made with 0700 compares equal
// to 0700u. A failed stat is flagged by EXPECT_EQ, and the zero-initialised mode is returned.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The schema made by the first release, before events carried a source address.
asio::awaitable<void> make_older_schema(const testing::Scratch& s, std::string version) {
  PoolOptions options;
  // Connects with default PoolOptions and never calls open_database, so no schema script or
  // migration runs. The given version text lands in kr_meta unchanged, which lets tests plant both
  // valid and foreign versions.
  auto pool = co_await DbPool::connect(s.target(), options);
  co_await pool.execute("CREATE TABLE kr_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  // This kr_events lacks source_ip, the last column of kEventColumns. The row e1 is planted so
  // tests can show migration keeps existing data.
  co_await pool.execute(
      "CREATE TABLE kr_events(id TEXT PRIMARY KEY, at BIGINT NOT NULL, user_id TEXT NOT NULL, device_id TEXT NOT NULL, "
      "action TEXT NOT NULL, namespace TEXT NOT NULL, status BIGINT NOT NULL, generation BIGINT NOT NULL, "
      "bytes BIGINT NOT NULL, detail TEXT NOT NULL)");
  co_await pool.execute("INSERT INTO kr_events VALUES('e1', 5, 'u1', 'd1', 'upload', 'skins', 200, 3, 120, 'old')");
  co_await pool.execute("INSERT INTO kr_meta(key,value) VALUES('version',$1)", version);
  co_await pool.close();
}

// Expected kr_events columns after any open, in declaration order. source_ip comes last, the
// column an older table must gain.
const std::vector<std::string> kEventColumns = {"id",     "at",         "user_id", "device_id", "action",   "namespace",
                                                "status", "generation", "bytes",   "detail",    "source_ip"};

TEST(SchemaScript, SplitsIntoNineStatementsInOrder) {
  // Each statement must have no trailing semicolon and no leading whitespace. Its text before the
  // first parenthesis names it, e.g. "CREATE TABLE IF NOT EXISTS kr_meta". kr_bundles_sizes is not
  // among these nine, though the open tests expect it to exist.
  auto statements = schema_statements();
  ASSERT_EQ(statements.size(), 9u);
  std::vector<std::string> heads;
  for (auto& s : statements) {
    EXPECT_NE(s.back(), ';');
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(s.front())));
    heads.push_back(s.substr(0, s.find('(')));
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "CREATE TABLE IF NOT EXISTS kr_meta",
                       "CREATE TABLE IF NOT EXISTS kr_users",
                       "CREATE UNIQUE INDEX IF NOT EXISTS kr_email_unique ON kr_users",
                       "CREATE TABLE IF NOT EXISTS kr_sessions",
                       "CREATE INDEX IF NOT EXISTS kr_sessions_user ON kr_sessions",
                       "CREATE TABLE IF NOT EXISTS kr_bundles",
                       "CREATE TABLE IF NOT EXISTS kr_events",
                       "CREATE INDEX IF NOT EXISTS kr_events_at ON kr_events",
                       "CREATE INDEX IF NOT EXISTS kr_events_user ON kr_events",
                   }));
}

// A fresh open must create the directory with mode 0700 and leave a pool of exactly one idle
// connection. The seed must be exactly admin_lock 0 and version 1, and on SQLite the journal mode
// must be WAL. Closing brings the pool size to zero.
TEST_P(SchemaTest, FirstOpenCreatesSchemaSeedAndPrivateDirectory) {
  auto pool = open(db());
  EXPECT_EQ(mode_of(db().data_dir()), 0700u);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);

  auto objects = describe(pool);
  for (const char* name : {"kr_meta", "kr_users", "kr_sessions", "kr_bundles", "kr_events", "kr_email_unique",
                           "kr_sessions_user", "kr_events_at", "kr_events_user", "kr_bundles_sizes"}) {
    EXPECT_TRUE(objects.count(name)) << name;
  }
  EXPECT_EQ(objects["kr_events"], kEventColumns);
  EXPECT_EQ(objects["kr_users"], (std::vector<std::string>{"id", "name", "name_key", "email", "pass", "role", "status",
                                                           "created", "revision", "key_generation", "envelope"}));
  EXPECT_EQ(meta_rows(pool), (std::map<std::string, std::string>{{"admin_lock", "0"}, {"version", "1"}}));
  if (GetParam() == Kind::sqlite) {
    auto mode = run([&]() { return pool.fetch_scalar("PRAGMA journal_mode"); });
    EXPECT_EQ(mode.text(), "wal");
  }
  close(pool);
  EXPECT_EQ(pool.size(), 0u);
}

TEST_P(SchemaTest, ReopeningChangesNothingAndTightensTheDirectory) {
  auto pool = open(db());
  run([&]() -> asio::awaitable<void> {
    // Changes made to kr_meta between opens must survive: the reopen may neither reseed admin_lock
    // nor drop the extra key.
    co_await pool.execute("UPDATE kr_meta SET value='7' WHERE key='admin_lock'");
    co_await pool.execute("INSERT INTO kr_meta(key,value) VALUES('bootstrap_marker','m')");
  });
  auto before = describe(pool);
  close(pool);
  ::chmod(db().data_dir().c_str(), 0755);

  auto again = open(db());
  // The chmod to 0755 before reopening shows that open tightens an existing directory back to
  // 0700, not only a new one.
  EXPECT_EQ(mode_of(db().data_dir()), 0700u);
  // An identical catalog means the second open created and altered nothing.
  EXPECT_EQ(describe(again), before);
  EXPECT_EQ(meta_rows(again),
            (std::map<std::string, std::string>{{"admin_lock", "7"}, {"bootstrap_marker", "m"}, {"version", "1"}}));
  close(again);
}

TEST_P(SchemaTest, OlderDatabaseGainsSourceIpAndKeepsItsRows) {
  // Created here because the raw connect in make_older_schema runs before any open_database call.
  std::filesystem::create_directories(db().data_dir());
  run([&]() { return make_older_schema(db(), "1"); });

  auto pool = open(db());
  // Opening the version "1" database must append source_ip. Reading e1 back through event_from_row
  // gives an empty source_ip, and the seed adds admin_lock 0 beside the planted version.
  EXPECT_EQ(describe(pool)["kr_events"], kEventColumns);
  auto events = run([&]() { return pool.fetch_all("SELECT * FROM kr_events"); });
  ASSERT_EQ(events.size(), 1u);
  auto e = event_from_row(events[0]);
  EXPECT_EQ(e.id, "e1");
  EXPECT_EQ(e.detail, "old");
  EXPECT_EQ(e.source_ip, "");
  EXPECT_EQ(meta_rows(pool), (std::map<std::string, std::string>{{"admin_lock", "0"}, {"version", "1"}}));
  close(pool);
}

// Quota sums and upload checks are answered from kr_bundles_sizes alone, never from the rows,
// where byte_size lies after the body; a database made before the index gets it on its next open.
TEST_P(SchemaTest, BundleSizesComeFromTheirIndexAlone) {
  auto pool = open(db());
  // Dropping the index after a normal open recreates the state of a database made before it. The
  // next open must add it back.
  run([&]() { return pool.execute("DROP INDEX kr_bundles_sizes"); });
  close(pool);

  auto again = open(db());
  EXPECT_TRUE(describe(again).count("kr_bundles_sizes"));
  // Query plans are checked only on SQLite; on PostgreSQL only the index's existence is checked.
  if (GetParam() == Kind::sqlite) {
    // Runs EXPLAIN QUERY PLAN for the statement and joins the detail column of each row, one plan
    // step per line.
    auto plan_of = [&](std::string sql, auto... params) {
      auto rows = run([&]() { return again.fetch_all("EXPLAIN QUERY PLAN " + sql, params...); });
      std::string plan;
      for (const auto& r : rows) plan += r.text("detail") + "\n";
      return plan;
    };
    const std::string covered = "USING COVERING INDEX kr_bundles_sizes";
    // used_bytes_sql for user "u" must be answered by a covering scan of kr_bundles_sizes. On
    // failure the whole plan is printed to show what SQLite chose.
    EXPECT_NE(plan_of(std::string(used_bytes_sql), "u").find(covered), std::string::npos)
        << plan_of(std::string(used_bytes_sql), "u");
  }
  close(again);
}

// Only the exact text "1" passes; a refused open keeps neither the migration nor the seed.
TEST_P(SchemaTest, ForeignVersionIsRefusedAndRolledBack) {
  // Each text differs from "1" in one way: another number, a leading zero, a trailing blank, or
  // nothing at all. Each case gets its own Scratch, so no case leaves state for the next.
  for (std::string version : {"2", "01", "1 ", ""}) {
    SCOPED_TRACE("version '" + version + "'");
    testing::Scratch s(GetParam());
    std::filesystem::create_directories(s.data_dir());
    run([&]() { return make_older_schema(s, version); });

    auto message = failure_of([&]() -> asio::awaitable<void> { co_await open_database(s.data_dir(), s.config()); });
    // The refusal is a fixed text with the version appended verbatim, so for the empty version it
    // ends right after the prefix.
    EXPECT_EQ(message, "数据库版本不受支持：" + version);

    // A raw connection inspects what the refused open left behind, without going through
    // open_database's checks again.
    auto raw = run([&]() { return DbPool::connect(s.target(), PoolOptions{}); });
    auto columns = run([&]() -> asio::awaitable<std::int64_t> {
      auto row = co_await raw.fetch_one("SELECT * FROM kr_events");
      // Whether the first row has source_ip shows whether the column was added. fetch_one relies
      // on the planted row e1 being there.
      co_return static_cast<std::int64_t>(row.has("source_ip"));
    });
    EXPECT_EQ(columns, 0) << "the migration of the refused open was kept";
    // kr_meta must still hold only the planted version; admin_lock was never seeded.
    EXPECT_EQ(meta_rows(raw), (std::map<std::string, std::string>{{"version", version}}));
    auto users = run([&]() -> asio::awaitable<std::int64_t> {
      // kr_users would only come from the schema script, so its absence shows the script's changes
      // were undone as well.
      auto count = co_await raw.fetch_scalar(raw.kind() == Kind::sqlite
                                                 ? "SELECT COUNT(*) FROM sqlite_master WHERE name='kr_users'"
                                                 : "SELECT COUNT(*) FROM pg_tables WHERE tablename='kr_users'");
      co_return count.int64();
    });
    EXPECT_EQ(users, 0) << "the schema script of the refused open was kept";
    close(raw);
  }
}

// An open beside a connection that is writing waits for it rather than failing half-way.
TEST(SchemaSqlite, OpenWaitsForAWriterOfTheSameFile) {
  testing::Scratch s(Kind::sqlite);
  auto service = open(s);
  run([&]() -> asio::awaitable<void> {
    // The write transaction, with its uncommitted kr_meta row, stays open across the 300 ms pause
    // below.
    auto tx = co_await service.begin(BeginMode::write);
    co_await tx.execute("INSERT INTO kr_meta(key,value) VALUES('bootstrap_marker','x')");
    // The second open starts while the write transaction is open and finishes after it.
    support::AsyncNotice opened;
    std::exception_ptr failure;
    DbPool second;
    // co_spawn starts the second open alongside on the same executor. Its handler stores the
    // exception or the pool and then sets the notice.
    asio::co_spawn(co_await asio::this_coro::executor, open_database(s.data_dir(), s.config()),
                   [&](std::exception_ptr e, DbPool p) {
                     failure = e;
                     second = std::move(p);
                     opened.set();
                   });
    // If 300 ms pass without the notice being set, the open is counted as waiting; an open that
    // failed quickly would have set it.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(opened.is_set()) << "the open did not wait for the writer";
    co_await tx.commit();
    co_await opened.wait();
    // A failed second open is rethrown out of the coroutine so it fails the test.
    if (failure) std::rethrow_exception(failure);
    co_await second.close();
  });
  // The row committed by the first connection is still there afterwards, so the concurrent open
  // did not undo it.
  EXPECT_EQ(meta_rows(service)["bootstrap_marker"], "x");
  close(service);
}

TEST(SchemaOpen, DirectoryFailureCarriesTheSystemText) {
  testing::Scratch s(Kind::sqlite);
  // A regular file in the path makes creating the data directory fail. The message must be the
  // system text exactly as shown, with no prefix.
  std::filesystem::create_directories(s.root());
  { std::ofstream(s.root() / "file") << "x"; }
  // Only database is set in a bare Config; the expected failure comes from the directory step.
  config::Config c;
  c.database = "sqlite";
  auto message = failure_of([&]() -> asio::awaitable<void> { co_await open_database(s.root() / "file" / "data", c); });
  EXPECT_EQ(message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace korvel::db
