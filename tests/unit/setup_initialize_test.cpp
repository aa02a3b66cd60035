/*
 * Runs initialize_instance against each database engine of the parameterized EngineTest fixture.
 * Its helpers open a fresh pool on the engine's data directory for every query and close it
 * afterwards. The tests follow one setup attempt: settings and config.json are checked before
 * anything is touched, and the administrator is committed with a new bootstrap marker. A pending
 * record of settings and marker outlives a failed commit, and a later attempt keeps or replaces it
 * depending on whether the database it names holds its marker. FaultAt injects failures at chosen
 * commit steps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "db_engines.hpp"
#include "security/passwords.hpp"
#include "setup/initialize.hpp"
#include "setup/instance_files.hpp"
#include "setup/pending.hpp"
#include "support/atomic_file.hpp"
#include "support/blocking.hpp"

namespace korvel::setup {
namespace {

// Joins the blocking pool before the crypto library's exit cleanup, so the pool threads'
// random-generator state is released.
class BlockingPoolShutdown : public ::testing::Environment {
 public:
  // Registered at namespace scope, so it runs once after all tests; Google Test owns and deletes
  // the environment.
  void TearDown() override { support::shutdown_blocking_pool(); }
};
const auto* const pool_shutdown = ::testing::AddGlobalTestEnvironment(new BlockingPoolShutdown);

using db::testing::EngineTest;
using db::testing::failure_of;
using db::testing::run;

class SetupInitialize : public EngineTest {
 protected:
  // The same settings on every call, pointing at the engine under test, so stored or recorded
  // settings can be compared with a fresh call.
  config::Config config() {
    config::Config c = config::default_config();
    c.database = db().config().database;
    c.database_url = db().config().database_url;
    c.public_url = "http://192.168.1.10:8787/";
    return c;
  }

  // The failure message of one attempt, "" when it succeeds, with the data directory and settings
  // captured by value.
  std::string initialize(nlohmann::json admin) {
    auto dir = db().data_dir();
    auto c = config();
    return failure_of([dir, c, admin]() { return initialize_instance(dir, c, admin); });
  }

  template <class F>
  auto with_pool(F body) {
    auto dir = db().data_dir();
    auto c = config();
    return run([dir, c, body]() -> boost::asio::awaitable<std::invoke_result_t<F, db::DbPool&>> {
      db::DbPool pool = co_await db::open_database(dir, c);
      auto result = body(pool);
      co_await pool.close();
      co_return result;
    });
  }

  // Every row of kr_users, read through a pool opened and closed for this query alone.
  std::vector<db::User> users() {
    auto dir = db().data_dir();
    auto c = config();
    return run([dir, c]() -> boost::asio::awaitable<std::vector<db::User>> {
      db::DbPool pool = co_await db::open_database(dir, c);
      std::vector<db::User> out;
      for (const auto& row : co_await pool.fetch_all("SELECT * FROM kr_users")) out.push_back(db::user_from_row(row));
      co_await pool.close();
      co_return out;
    });
  }

  // The stored bootstrap marker, or "" when the row is absent.
  std::string stored_marker() {
    auto dir = db().data_dir();
    auto c = config();
    return run([dir, c]() -> boost::asio::awaitable<std::string> {
      db::DbPool pool = co_await db::open_database(dir, c);
      auto row = co_await pool.fetch_optional("SELECT value FROM kr_meta WHERE key='bootstrap_marker'");
      co_await pool.close();
      co_return row ? row->text("value") : std::string();
    });
  }

  void execute(std::string sql) {
    auto dir = db().data_dir();
    auto c = config();
    run([dir, c, sql]() -> boost::asio::awaitable<void> {
      db::DbPool pool = co_await db::open_database(dir, c);
      co_await pool.execute(sql);
      co_await pool.close();
    });
  }

  bool exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }
};

TEST_P(SetupInitialize, CreatesTheAdministratorThenTheSettings) {
  // A stale marker shows that initialization replaces it with a new 43-character one.
  execute("INSERT INTO kr_meta(key,value) VALUES('bootstrap_marker','stale')");
  // The name is trimmed of its spaces and tab, but the password is kept as given, so verification
  // succeeds only with its spaces.
  ASSERT_EQ(initialize({{"name", "  Ärger_1 \t"}, {"password", " pass word "}}), "");

  EXPECT_EQ(config::load_config(db().data_dir()), config());
  EXPECT_FALSE(exists(pending_path(db().data_dir())));
  // The data directory ends up with owner-only permissions and no group or other bits.
  EXPECT_EQ(std::filesystem::status(db().data_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  const auto all = users();
  ASSERT_EQ(all.size(), 1u);
  const db::User& admin = all[0];
  EXPECT_EQ(admin.name, "Ärger_1");
  EXPECT_EQ(admin.name_key, "ärger_1");
  EXPECT_EQ(admin.email, "");
  EXPECT_EQ(admin.role, "admin");
  EXPECT_EQ(admin.status, "active");
  EXPECT_EQ(admin.revision, 0);
  EXPECT_EQ(admin.key_generation, 0);
  EXPECT_EQ(admin.envelope, "");
  EXPECT_EQ(admin.id.size(), 36u);
  EXPECT_TRUE(security::verify_password_blocking(admin.pass, " pass word "));
  EXPECT_FALSE(security::verify_password_blocking(admin.pass, "pass word"));

  const std::string marker = stored_marker();
  EXPECT_EQ(marker.size(), 43u);
  EXPECT_NE(marker, "stale");
}

TEST_P(SetupInitialize, RefusalsLeaveNoPendingRecordAndNoSettings) {
  // Each row starts from an empty kr_users; the seeded locked user shows that any existing account
  // blocks initialization, whatever its role or status. A password member that is absent or not
  // text gets the password message.
  const struct {
    const char* what;
    nlohmann::json admin;
    bool seed_user;
    std::string message;
  } cases[] = {
      {"name too short",
       {{"name", "a"}, {"password", "secret-pass"}},
       false,
       "用户名须为 2–20 位中文、字母、数字或下划线"},
      {"no password member", {{"name", "admin"}}, false, "密码须为 8–128 位"},
      {"password not text", {{"name", "admin"}, {"password", 12345678}}, false, "密码须为 8–128 位"},
      {"an account already exists",
       {{"name", "admin"}, {"password", "secret-pass"}},
       true,
       "数据库已有账号，不能重复初始化；已有实例请保留配置后启动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM kr_users");
    if (c.seed_user) {
      execute(
          "INSERT INTO kr_users(id,name,name_key,email,pass,role,status,created,revision,key_generation,envelope) "
          "VALUES('u1','someone','someone','','x','user','locked',1,0,0,'')");
    }
    EXPECT_EQ(initialize(c.admin), c.message);
    EXPECT_FALSE(exists(pending_path(db().data_dir())));
    EXPECT_FALSE(exists(config_path(db().data_dir())));
    // A refusal neither removes the seeded user nor adds one.
    EXPECT_EQ(users().size(), c.seed_user ? 1u : 0u);
  }
}

TEST_P(SetupInitialize, ChecksSettingsAndConfigJsonBeforeTouchingAnything) {
  auto dir = db().data_dir();
  config::Config bad = config();
  // A backup_hours of 0 is out of range and is reported before the data directory is even created.
  bad.backup_hours = 0;
  EXPECT_EQ(failure_of([dir, bad]() { return initialize_instance(dir, bad, nlohmann::json::object()); }),
            "备份、记录保留或配额超出允许范围");
  EXPECT_FALSE(exists(dir));

  std::filesystem::create_directories(dir);
  // An existing config.json is refused before any SQLite file is created in the directory.
  std::ofstream(dir / "config.json") << "{}";
  EXPECT_EQ(initialize({{"name", "admin"}, {"password", "secret-pass"}}), "已经配置，不能重复初始化");
  EXPECT_FALSE(exists(dir / "sync.sqlite"));
}

TEST_P(SetupInitialize, KeepsARecordWhoseMarkerTheDatabaseHolds) {
  ASSERT_EQ(initialize({{"name", "admin"}, {"password", "secret-pass"}}), "");
  // As after a commit that went through but was reported failed: the record and no settings.
  std::filesystem::remove(config_path(db().data_dir()));
  // A record carrying the marker the database holds, as a committed attempt leaves it.
  const std::string record = serialize_pending(Pending{config(), stored_marker()});
  support::write_atomic(pending_path(db().data_dir()), record);

  EXPECT_EQ(initialize({{"name", "other"}, {"password", "secret-pass"}}),
            "数据库已有账号，不能重复初始化；已有实例请保留配置后启动");
  // The record is left byte for byte, since the database it names shows the attempt committed.
  EXPECT_EQ(read_file(pending_path(db().data_dir())), record);
  EXPECT_EQ(users().size(), 1u);
}

// The test build's fault hook (KORVEL_TEST_FAIL_AT) for the life of the object.
class FaultAt {
 public:
  // Overwrites any value already set. The destructor removes the variable, and copying is deleted
  // so a single object clears it exactly once.
  explicit FaultAt(const char* step) { ::setenv("KORVEL_TEST_FAIL_AT", step, 1); }
  ~FaultAt() { ::unsetenv("KORVEL_TEST_FAIL_AT"); }
  FaultAt(const FaultAt&) = delete;
  FaultAt& operator=(const FaultAt&) = delete;
};

TEST_P(SetupInitialize, AFailedCommitKeepsTheRecordForTheStartUpRecovery) {
  // committed says whether the administrator row survives; a kept record's marker equals the
  // stored one only when the commit went through.
  const struct {
    const char* step;
    bool record_kept;
    bool committed;
  } cases[] = {
      {"before-commit", false, false},  // an ordinary failure inside the transaction
      {"commit", true, false},          // the commit itself failed and did not go through
      {"after-commit", true, true},     // the commit went through but was reported failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Each step starts with no users, no marker and no record, so the previous step's results
    // cannot leak in.
    execute("DELETE FROM kr_users");
    execute("DELETE FROM kr_meta WHERE key='bootstrap_marker'");
    std::filesystem::remove(pending_path(db().data_dir()));
    {
      // The surrounding scope clears the fault hook before the checks below run.
      FaultAt fault(c.step);
      EXPECT_EQ(initialize({{"name", "admin"}, {"password", "secret-pass"}}), std::string("test fault at ") + c.step);
    }
    EXPECT_FALSE(exists(config_path(db().data_dir())));
    EXPECT_EQ(users().size(), c.committed ? 1u : 0u);
    ASSERT_EQ(exists(pending_path(db().data_dir())), c.record_kept);
    // Without a record there is no marker to compare.
    if (!c.record_kept) continue;
    const Pending kept = deserialize_pending(read_file(pending_path(db().data_dir())));
    EXPECT_EQ(kept.config, config());
    EXPECT_EQ(kept.marker == stored_marker(), c.committed);
  }

  // The next attempt replaces a record whose marker the database does not hold...
  execute("DELETE FROM kr_users");
  execute("DELETE FROM kr_meta WHERE key='bootstrap_marker'");
  {
    FaultAt fault("commit");
    // This leaves a record whose marker the database lacks; the plain attempt after it succeeds
    // and removes that record.
    ASSERT_EQ(initialize({{"name", "admin"}, {"password", "secret-pass"}}), "test fault at commit");
  }
  ASSERT_EQ(initialize({{"name", "admin"}, {"password", "secret-pass"}}), "");
  EXPECT_FALSE(exists(pending_path(db().data_dir())));
  EXPECT_EQ(users().size(), 1u);
}

// The record of a committed attempt against another database is looked up there, as the
// start-up recovery will; an attempt on this directory's SQLite file must leave it alone.
TEST_P(SetupInitialize, LooksARecordUpInTheDatabaseItNames) {
  // Only the postgres engine can leave a record naming a database other than this directory's
  // SQLite file.
  if (db().config().database != "postgres") GTEST_SKIP() << "needs a second database kind";
  {
    FaultAt fault("after-commit");
    ASSERT_EQ(initialize({{"name", "admin"}, {"password", "secret-pass"}}), "test fault at after-commit");
  }
  const std::string record = read_file(pending_path(db().data_dir()));

  auto dir = db().data_dir();
  // The default settings select sqlite, pointing this attempt at the directory's SQLite file
  // rather than the database the record names.
  config::Config sqlite = config::default_config();
  EXPECT_EQ(failure_of([dir, sqlite]() {
              return initialize_instance(dir, sqlite, {{"name", "admin"}, {"password", "secret-pass"}});
            }),
            "数据库已有账号，不能重复初始化；已有实例请保留配置后启动");
  // The record naming postgres is left unchanged, and no settings are written.
  EXPECT_EQ(read_file(pending_path(dir)), record);
  EXPECT_FALSE(exists(config_path(dir)));
}

KORVEL_BOTH_ENGINES(SetupInitialize);

}  // namespace
}  // namespace korvel::setup
