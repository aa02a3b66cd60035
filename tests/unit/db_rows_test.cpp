/*
 * Checks the row decoders and write helpers on both engines through one pool per test, opened in
 * SetUp and closed in TearDown. The decoder test builds SELECTs column by column and breaks one
 * column at a time to check each refusal message. The other tests insert rows through the
 * fixture's user() and try_insert() helpers, then read them back with count() or a decoder. They
 * cover unique violations, exact round trips of events, revision bumps, cascading deletes, and the
 * live-session lookup.
 */
#include <functional>
#include <map>

#include "db/db.hpp"
#include "db_engines.hpp"

namespace korvel::db {
namespace {

using testing::failure_of;
using testing::run;
namespace asio = boost::asio;

class RowsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skipped or already failed base setup leaves pool_ unopened, and TearDown's check of pool_
    // then skips the close.
    if (IsSkipped() || HasFailure()) return;
    pool_ = run([&]() { return open_database(db().data_dir(), db().config()); });
  }
  void TearDown() override {
    if (pool_) run([&]() { return pool_.close(); });
    EngineTest::TearDown();
  }

  // Fills fields in declared order: id, name ("N" plus name_key), name_key, email, fixed pass,
  // role "user", status "active", created 1700000000, revision 0, key_generation 0, and an empty
  // envelope. For example, user("id-1", "ann", "") has the name "Nann".
  static User user(std::string id, std::string name_key, std::string email) {
    return User{id, "N" + name_key, name_key, email, "$argon2id$x", "user", "active", 1700000000, 0, 0, ""};
  }
  // The message and unique flag of inserting `u`, or "" when it went in.
  std::pair<std::string, bool> try_insert(const User& u) {
    // The insert runs on an acquired connection outside any transaction; a Failure becomes its
    // message and unique flag.
    try {
      run([&]() -> asio::awaitable<void> {
        auto conn = co_await pool_.acquire();
        co_await insert_user(conn, u);
      });
    } catch (const support::Failure& f) {
      return {f.message(), f.unique_violation()};
    }
    return {"", false};
  }
  // Reads the first column as int64, so it serves both COUNT queries and single values such as a
  // revision.
  std::int64_t count(const std::string& sql) {
    return run([&]() -> asio::awaitable<std::int64_t> { co_return (co_await pool_.fetch_scalar(sql)).int64(); });
  }

  DbPool pool_;
};
KORVEL_BOTH_ENGINES(RowsTest);

// Each decoder reads by column name (extra columns, other order), widens small integers, and
// refuses a NULL, a wrong kind or a missing column instead of defaulting it.
TEST_P(RowsTest, DecodersReadByNameAndRefuseBadColumns) {
  using Columns = std::vector<std::pair<std::string, std::string>>;  // name, SQL expression
  // One table's column list in declared order, plus a check that decodes a row and compares it
  // with the expected struct.
  struct Decoder {
    const char* name;
    Columns columns;
    std::function<void(const Row&)> decode;
  };
  std::vector<Decoder> decoders = {
      {"user",
       {{"id", "'u'"},
        {"name", "'Ann'"},
        {"name_key", "'ann'"},
        {"email", "''"},
        {"pass", "'p'"},
        {"role", "'admin'"},
        {"status", "'active'"},
        {"created", "5"},
        {"revision", "6"},
        {"key_generation", "7"},
        {"envelope", "'{}'"}},
       [](const Row& r) {
         EXPECT_EQ(user_from_row(r), (User{"u", "Ann", "ann", "", "p", "admin", "active", 5, 6, 7, "{}"}));
       }},
      {"session",
       {{"id", "'s'"},
        {"user_id", "'u'"},
        {"device_id", "'d'"},
        {"device_name", "'pc'"},
        {"client_kind", "'cli'"},
        {"token_hash", "'h'"},
        {"created", "1"},
        {"last_seen", "2"},
        {"expires", "3"}},
       [](const Row& r) {
         EXPECT_EQ(session_from_row(r), (Session{"s", "u", "d", "pc", "cli", "h", 1, 2, 3}));
       }},
      {"bundle",
       {{"user_id", "'u'"},
        {"namespace", "'skins'"},
        {"generation", "4"},
        {"body", "'b'"},
        {"byte_size", "9"},
        {"device_id", "'d'"},
        {"updated", "8"}},
       [](const Row& r) {
         EXPECT_EQ(bundle_from_row(r), (Bundle{"u", "skins", 4, "b", 9, "d", 8}));
       }},
      {"event",
       {{"id", "'e'"},
        {"at", "9000000000"},
        {"user_id", "''"},
        {"device_id", "''"},
        {"action", "'login'"},
        {"namespace", "''"},
        {"status", "401"},
        {"generation", "0"},
        {"bytes", "0"},
        {"detail", "'x'"},
        {"source_ip", "'::1'"}},
       [](const Row& r) {
         EXPECT_EQ(event_from_row(r), (Event{"e", 9000000000, "", "", "login", "", 401, 0, 0, "x", "::1"}));
       }},
  };
  // Puts an unrelated column first and then the columns in reverse. For example, {a:'x'},{b:5}
  // gives "SELECT 'extra' AS unrelated, 5 AS b, 'x' AS a", so only a decoder that reads by name
  // passes.
  auto select = [](const Columns& cols) {
    std::string sql = "SELECT 'extra' AS unrelated";
    for (auto it = cols.rbegin(); it != cols.rend(); ++it) sql += ", " + it->second + " AS " + it->first;
    return sql;
  };
  auto fetch = [&](const std::string& sql) { return run([&]() { return pool_.fetch_one(sql); }); };
  for (const auto& d : decoders) {
    SCOPED_TRACE(d.name);
    d.decode(fetch(select(d.columns)));

    // One bad column at a time: the first text column made NULL, the first integer column given
    // text, and the last column left out.
    auto first_text = std::find_if(d.columns.begin(), d.columns.end(), [](auto& c) { return c.second[0] == '\''; });
    // A quoted expression marks a text column and anything else an integer. For the user list this
    // picks "id" as first text and "created" as first integer.
    auto first_int = std::find_if(d.columns.begin(), d.columns.end(), [](auto& c) { return c.second[0] != '\''; });
    struct Bad {
      Columns columns;
      std::string message;
    };
    std::vector<Bad> bad;
    // Each copy differs from the good list in one column only, so each failure can be pinned to
    // one message. The iterator offset into d.columns indexes the same place in the copy.
    Columns nulled = d.columns, texted = d.columns, missing = d.columns;
    nulled[first_text - d.columns.begin()].second = "NULL";
    bad.push_back({nulled, "column `" + first_text->first + "` is NULL, expected text"});
    texted[first_int - d.columns.begin()].second = "'7'";
    bad.push_back({texted, "column `" + first_int->first + "` holds text, expected integer"});
    // For the user decoder this drops "envelope", so the message reads "no column `envelope` in
    // the result".
    missing.pop_back();
    bad.push_back({missing, "no column `" + d.columns.back().first + "` in the result"});
    for (const auto& b : bad) {
      auto row = fetch(select(b.columns));
      // Decoding must throw; a decoder that returns anyway is recorded with the SQL it accepted.
      try {
        d.decode(row);
        ADD_FAILURE() << "decoded: " << select(b.columns);
      } catch (const support::Failure& f) {
        EXPECT_EQ(f.message(), b.message);
      }
    }
  }
}

TEST_P(RowsTest, InsertUserRefusesDuplicatesWithTheUniqueFlag) {
  ASSERT_EQ(try_insert(user("id-1", "ann", "ann@example.com")).first, "");
  struct Case {
    const char* what;
    User candidate;
    bool refused;
  };
  // Three candidates collide with id-1 on name_key, email or id. The two empty emails both go in,
  // so an empty email never counts as a duplicate; the final count of 3 is id-1, id-4 and id-5.
  std::vector<Case> cases = {
      {"same name_key", user("id-2", "ann", "other@example.com"), true},
      {"same non-empty email", user("id-3", "bob", "ann@example.com"), true},
      {"same id", user("id-1", "cat", "cat@example.com"), true},
      {"empty email twice", user("id-4", "dan", ""), false},
      {"empty email again", user("id-5", "eve", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [message, unique] = try_insert(c.candidate);
    EXPECT_EQ(!message.empty(), c.refused) << message;
    EXPECT_EQ(unique, c.refused);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM kr_users"), 3);

  // Other refusals carry the database's text but are not unique violations.
  try {
    // A session with only its id breaks a NOT NULL column. The message is lowercased before
    // searching because the engines word it differently.
    run([&]() { return pool_.execute("INSERT INTO kr_sessions(id) VALUES('s')"); });
    ADD_FAILURE() << "a session without its columns went in";
  } catch (const support::Failure& f) {
    EXPECT_FALSE(f.unique_violation());
    std::string lower = f.message();
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("null"), std::string::npos) << f.message();
  }
}

TEST_P(RowsTest, InsertEventStoresEveryFieldIncludingEmptyOnes) {
  // The second event holds empty strings, a zero generation and non-ASCII detail, all of which
  // must come back unchanged.
  std::vector<Event> events = {
      {"e-1", 100, "u", "d", "upload", "skins", 200, 4, 4096, "ok", "203.0.113.9"},
      {"e-2", 101, "", "", "login", "", 401, 0, 0, "登录失败", ""},
  };
  run([&]() -> asio::awaitable<void> {
    auto tx = co_await pool_.begin();
    for (const auto& e : events) co_await insert_event(tx, e);
    co_await tx.commit();
  });
  // Ordering by at and then id keeps the rows in the same order as the events vector.
  auto rows = run([&]() { return pool_.fetch_all("SELECT * FROM kr_events ORDER BY at,id"); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(event_from_row(rows[0]), events[0]);
  EXPECT_EQ(event_from_row(rows[1]), events[1]);
}

TEST_P(RowsTest, BumpUserRevisionReturnsTheRaisedRowOrFails) {
  auto stored = user("id-1", "ann", "a@example.com");
  // Nonzero key_generation and envelope values show that the bump raises only revision, from 41 to
  // 42, and returns every other field as stored.
  stored.revision = 41;
  stored.key_generation = 3;
  stored.envelope = "{\"k\":1}";
  ASSERT_EQ(try_insert(stored).first, "");
  auto bumped = run([&]() -> asio::awaitable<User> {
    auto tx = co_await pool_.begin();
    auto u = co_await bump_user_revision(tx, "id-1");
    co_await tx.commit();
    co_return u;
  });
  auto expected = stored;
  expected.revision = 42;
  EXPECT_EQ(bumped, expected);

  // The transaction is dropped without commit. The failure must leave id-1's revision at 42, as
  // the next count shows.
  auto message = failure_of([&]() -> asio::awaitable<void> {
    auto tx = co_await pool_.begin();
    co_await bump_user_revision(tx, "no-such-id");
  });
  EXPECT_EQ(message, "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(count("SELECT revision FROM kr_users WHERE id='id-1'"), 42);
}

// Deleting a user takes its sessions and bundles with it and leaves its events, also on a
// connection the pool opened later (foreign keys are a per-connection switch on SQLite).
TEST_P(RowsTest, DeletingAUserCascadesOnEveryConnection) {
  PoolOptions fresh_each_time = default_pool_options(GetParam());
  // The pool is reopened with this option so that later statements are not bound to the connection
  // that ran the first ones.
  fresh_each_time.idle_timeout = std::chrono::seconds(0);
  run([&]() -> asio::awaitable<void> { co_await pool_.close(); });
  pool_ = run([&]() { return open_database(db().data_dir(), db().config(), fresh_each_time); });

  ASSERT_EQ(try_insert(user("id-1", "ann", "")).first, "");
  run([&]() -> asio::awaitable<void> {
    auto tx = co_await pool_.begin();
    co_await tx.execute("INSERT INTO kr_sessions VALUES('s1','id-1','d','pc','cli','h1',1,1,9)");
    co_await tx.execute("INSERT INTO kr_bundles VALUES('id-1','skins',1,'{}',2,'d',1)");
    Event upload{"e1", 1, "id-1", "d", "upload", "skins", 200, 1, 2, "", ""};
    co_await insert_event(tx, upload);
    co_await tx.commit();
  });
  // A bundle whose user does not exist must be refused, which shows foreign keys are enforced on
  // the connection that runs it.
  auto bad_parent =
      failure_of([&]() { return pool_.execute("INSERT INTO kr_bundles VALUES('nobody','skins',1,'{}',2,'d',1)"); });
  EXPECT_NE(bad_parent, "");
  run([&]() { return pool_.execute("DELETE FROM kr_users WHERE id=$1", "id-1"); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM kr_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kr_bundles"), 0);
  // The event still names the deleted user, so events carry no cascade.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kr_events WHERE user_id='id-1'"), 1);
}

// The session check's one lookup: the session by token hash while it lives, with its user while
// the user is active; either missing is no session at all. Both rows decode whole, whichever way
// the engine reads them (one reader transaction on SQLite, one joined statement on PostgreSQL).
TEST_P(RowsTest, LiveSessionAndUserNeedBothTheSessionAndAnActiveUser) {
  ASSERT_EQ(try_insert(user("id-1", "ann", "ann@example.org")).first, "");
  ASSERT_EQ(try_insert(user("id-2", "bob", "")).first, "");
  // s1 lives, s2 expires at 500, and s3 belongs to id-2, which is locked. Each missing lookup
  // therefore fails for exactly one reason: expiry, user status, or an unknown hash.
  run([&]() -> asio::awaitable<void> {
    auto tx = co_await pool_.begin();
    co_await tx.execute("UPDATE kr_users SET status='locked' WHERE id='id-2'");
    co_await tx.execute("INSERT INTO kr_sessions VALUES('s1','id-1','dev-1','pc','cli','h-live',10,20,1000)");
    co_await tx.execute("INSERT INTO kr_sessions VALUES('s2','id-1','dev-2','pc','cli','h-old',10,20,500)");
    co_await tx.execute("INSERT INTO kr_sessions VALUES('s3','id-2','dev-3','pc','cli','h-locked',10,20,1000)");
    co_await tx.commit();
  });
  // The 600 lies between s2's expiry of 500 and s1's of 1000, so only s1 counts as live.
  auto lookup = [&](std::string hash) { return run([&]() { return find_live_session_and_user(pool_, hash, 600); }); };
  auto found = lookup("h-live");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.id, "s1");
  EXPECT_EQ(found->first.user_id, "id-1");
  EXPECT_EQ(found->first.device_id, "dev-1");
  EXPECT_EQ(found->first.expires, 1000);
  // The user from the lookup must equal the inserted one in every field, not just the id.
  EXPECT_TRUE(found->second == user("id-1", "ann", "ann@example.org"));
  for (const char* hash : {"h-old", "h-locked", "h-none"}) EXPECT_FALSE(lookup(hash)) << hash;
}

}  // namespace
}  // namespace korvel::db
