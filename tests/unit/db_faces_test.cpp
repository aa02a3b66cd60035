// The two faces of the database, the coroutine Access (and the handles it wraps) and the write
// job's Batch, run the same table calls with the same results.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/face.hpp"
#include "db_engines.hpp"

namespace korvel::db {
namespace {

using testing::run;
namespace asio = boost::asio;

using Log = std::vector<std::string>;

Now<int> add_at_once(int& seen, int a, int b) {
  seen = co_await (a + 0);
  const std::string text = co_await std::string(100, 'x');  // a heap value through co_await
  co_return a + b + static_cast<int>(text.size());
}

Now<void> fail_after(int& seen) {
  seen = co_await 1;
  throw std::runtime_error("refused");
}

TEST(NowCoroutine, RunsToItsEndBeforeItReturnsAndRethrowsWhatItThrew) {
  int seen = 0;
  Now<int> sum = add_at_once(seen, 2, 3);
  EXPECT_EQ(seen, 2);  // ran already, before get()
  EXPECT_EQ(std::move(sum).get(), 105);

  seen = 0;
  Now<void> failed = fail_after(seen);
  EXPECT_EQ(seen, 1);
  EXPECT_THROW(std::move(failed).get(), std::runtime_error);
}

class FacesTest : public testing::EngineTest {
 protected:
  static User user(std::string id, std::string name_key) {
    return User{id, "N" + name_key, name_key, "", "$argon2id$x", "user", "active", 1700000000, 4, 1, "{}"};
  }

  DbPool open(const testing::Scratch& scratch) {
    DbPool pool = run([&]() { return open_database(scratch.data_dir(), scratch.config()); });
    run([&]() -> asio::awaitable<void> {
      const User owner = user("u1", "ann");
      co_await insert_user(pool, owner);
    });
    return pool;
  }

  // Every row of the tables the calls touch, in a fixed order, as text.
  static Log tables(DbPool& pool) {
    return run([&]() -> asio::awaitable<Log> {
      Log out;
      for (const Row& r : co_await pool.fetch_all("SELECT * FROM kr_users ORDER BY id")) {
        const User u = user_from_row(r);
        out.push_back("user " + u.id + " revision " + std::to_string(u.revision));
      }
      for (const Row& r : co_await pool.fetch_all("SELECT * FROM kr_bundles ORDER BY user_id,namespace")) {
        const Bundle b = bundle_from_row(r);
        out.push_back("bundle " + b.namespace_ + " " + std::to_string(b.generation) + " " + b.body + " " +
                      std::to_string(b.byte_size) + " " + b.device_id + " " + std::to_string(b.updated));
      }
      for (const Row& r : co_await pool.fetch_all("SELECT * FROM kr_sessions ORDER BY id")) {
        const Session s = session_from_row(r);
        out.push_back("session " + s.id + " " + s.device_id + " " + s.token_hash);
      }
      for (const Row& r : co_await pool.fetch_all("SELECT * FROM kr_events ORDER BY id")) {
        const Event e = event_from_row(r);
        out.push_back("event " + e.id + " " + e.action + " " + e.namespace_ + " " + std::to_string(e.bytes));
      }
      co_return out;
    });
  }
};
KORVEL_BOTH_ENGINES(FacesTest);

std::string state_text(const std::optional<BundleState>& s) {
  return s ? std::to_string(s->generation) + "/" + std::to_string(s->byte_size) : "none";
}

// A call that returns nothing (void on a Batch, awaitable<void> on an Access) as something a
// body over either face can co_await.
template <class Call>
auto finished(Call call) {
  if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
    call();
    return 0;
  } else {
    return [](Call c) -> asio::awaitable<int> {
      co_await c();
      co_return 0;
    }(std::move(call));
  }
}

// Each call that both faces offer, in the order a write job would use them; written once for
// both faces, as the table calls are.
template <class Db>
Task<Db, Log> every_call(Db db) {
  Log log;
  const User bumped = co_await bump_user_revision(db, "u1");
  log.push_back("revision " + std::to_string(bumped.revision));
  log.push_back("state " + state_text(co_await find_bundle_state(db, "u1", "skins")));
  Bundle first{"u1", "skins", 1, "{\"a\":1}", 10, "d1", 100};
  co_await finished([&] { return store_bundle(db, std::move(first)); });
  Bundle other{"u1", "lexicon", 1, "{\"c\":3}", 5, "d1", 101};
  co_await finished([&] { return store_bundle(db, std::move(other)); });
  log.push_back("state " + state_text(co_await find_bundle_state(db, "u1", "skins")));
  Bundle replacement{"u1", "skins", 2, "{\"b\":2}", 30, "d2", 102};
  co_await finished([&] { return store_bundle(db, std::move(replacement)); });
  log.push_back("state " + state_text(co_await find_bundle_state(db, "u1", "skins")));
  log.push_back("used " + std::to_string(co_await used_bytes(db, "u1")));
  co_await finished([&] { return delete_bundle(db, "u1", "lexicon"); });
  log.push_back("used " + std::to_string(co_await used_bytes(db, "u1")));
  const Session s1{"s1", "u1", "d1", "pc", "cli", "h1", 1, 2, 3};
  const Session s2{"s2", "u1", "d2", "phone", "cli", "h2", 1, 2, 3};
  co_await finished([&] { return insert_session(db, s1); });
  co_await finished([&] { return insert_session(db, s2); });
  co_await finished([&] { return delete_device_sessions(db, "u1", "d1"); });
  const Event e{"e1", 9, "u1", "d2", "upload", "skins", 200, 2, 30, "", "::1"};
  co_await finished([&] { return insert_event(db, e); });
  try {
    co_await bump_user_revision(db, "nobody");
    log.push_back("bumped nobody");
  } catch (const support::Failure& f) {
    log.push_back(f.message());
  }
  co_return log;
}

TEST_P(FacesTest, TableCallsDoTheSameOnEitherFace) {
  testing::Scratch other(GetParam());
  DbPool on_access = open(db());
  DbPool on_batch = open(other);

  Log access_log = run([&]() -> asio::awaitable<Log> {
    auto tx = co_await on_access.begin(BeginMode::write);
    Access access(tx);
    Log log = co_await every_call(access);
    co_await tx.commit();
    co_return log;
  });
  Log batch_log;
  run([&]() -> asio::awaitable<void> {
    std::function<void(Batch&)> work = [&](Batch& tx) { batch_log = every_call(tx).get(); };
    co_await on_batch.write_transaction(std::move(work));
  });

  const Log expected = {
      "revision 5",
      "state none",
      "state 1/10",
      "state 2/30",
      "used 35",
      "used 30",
      "no rows returned by a query that expected to return at least one row",
  };
  EXPECT_EQ(access_log, expected);
  EXPECT_EQ(batch_log, expected);
  const Log rows = {
      "user u1 revision 5",
      "bundle skins 2 {\"b\":2} 30 d2 102",
      "session s2 d2 h2",
      "event e1 upload skins 30",
  };
  EXPECT_EQ(tables(on_access), rows);
  EXPECT_EQ(tables(on_batch), rows);
  run([&]() { return on_access.close(); });
  run([&]() { return on_batch.close(); });
}

// fetch_one and fetch_scalar, derived from fetch_optional, mean the same on every face.
template <class Db>
Task<Db, Log> derived_calls(Db& db) {
  Log log;
  const Value seven = co_await db.fetch_scalar("SELECT 7 AS n, 8 AS m");
  log.push_back("scalar " + std::to_string(seven.int64()));
  const Row row = co_await db.fetch_one("SELECT 1 AS a, 2 AS b");
  log.push_back("one " + std::to_string(row.int64("b")));
  for (const char* call : {"one", "scalar"}) {
    try {
      if (std::string(call) == "one") {
        co_await db.fetch_one("SELECT key FROM kr_meta WHERE key=$1", "missing");
      } else {
        co_await db.fetch_scalar("SELECT key FROM kr_meta WHERE key=$1", "missing");
      }
      log.push_back(std::string(call) + " found a row");
    } catch (const support::Failure& f) {
      log.push_back(std::string(call) + ": " + f.message());
    }
  }
  co_return log;
}

TEST_P(FacesTest, FetchOneAndScalarMeanTheSameOnEveryFace) {
  DbPool pool = open(db());
  std::vector<std::pair<std::string, std::function<Log()>>> faces = {
      {"pool", [&] { return run([&]() { return derived_calls(pool); }); }},
      {"access",
       [&] {
         return run([&]() -> asio::awaitable<Log> {
           Access access(pool);
           co_return co_await derived_calls(access);
         });
       }},
      {"connection",
       [&] {
         return run([&]() -> asio::awaitable<Log> {
           auto conn = co_await pool.acquire();
           co_return co_await derived_calls(conn);
         });
       }},
      {"transaction",
       [&] {
         return run([&]() -> asio::awaitable<Log> {
           auto tx = co_await pool.begin();
           Log log = co_await derived_calls(tx);
           co_await tx.commit();
           co_return log;
         });
       }},
      {"batch",
       [&] {
         Log log;
         run([&]() -> asio::awaitable<void> {
           std::function<void(Batch&)> work = [&](Batch& tx) { log = derived_calls(tx).get(); };
           co_await pool.write_transaction(std::move(work));
         });
         return log;
       }},
  };
  const std::string none = "no rows returned by a query that expected to return at least one row";
  const Log expected = {"scalar 7", "one 2", "one: " + none, "scalar: " + none};
  for (auto& [name, calls] : faces) EXPECT_EQ(calls(), expected) << name;
  run([&]() { return pool.close(); });
}

}  // namespace
}  // namespace korvel::db
