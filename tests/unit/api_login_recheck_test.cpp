// The session a login hands out is made against the user row as it stands inside the login's
// transaction: a password change, a lock or a demotion after the password check wins, and a
// refused login leaves no trace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/api_error.hpp"
#include "api/app_state.hpp"
#include "api/auth.hpp"
#include "db_engines.hpp"
#include "support/clock.hpp"
#include "support/random.hpp"

namespace {

using namespace korvel;
using db::testing::EngineTest;
using db::testing::run;

constexpr const char* device = "0f8fad5b-d9cb-469f-a165-70867728950e";

class LoginRecheck : public EngineTest {
 protected:
  // When the base fixture leaves scratch_ empty for this engine, no state is built, and the null
  // check in TearDown then skips closing a pool.
  void SetUp() override {
    EngineTest::SetUp();
    if (!scratch_) return;
    // The pool is opened from the engine's own data directory and config, and build_state wraps it
    // into the shared handle that complete_login takes.
    state_ = run([this]() -> boost::asio::awaitable<api::StateHandle> {
      auto pool = co_await db::open_database(db().data_dir(), db().config());
      co_return api::build_state(pool, db().config(), db().data_dir());
    });
  }
  void TearDown() override {
    // The pool is closed inside run, before the base fixture's own teardown.
    if (state_) run([this]() -> boost::asio::awaitable<void> { co_await state_->pool.close(); });
    EngineTest::TearDown();
  }

  // Writes a user row directly, bypassing any login path; the name comes from the first eight
  // characters of the id, so an id beginning "0f8fad5b" gives "u0f8fad5b", and each call yields a
  // distinct name.
  db::User store_user(const std::string& role, const std::string& status, const std::string& pass) {
    db::User u;
    u.id = support::new_uuid_v4();
    u.name = "u" + u.id.substr(0, 8);
    u.name_key = u.name;
    u.pass = pass;
    u.role = role;
    u.status = status;
    u.created = support::now_unix();
    // The insert commits in its own write transaction, so the row already stands when
    // complete_login opens its transaction.
    run([&]() -> boost::asio::awaitable<void> {
      auto tx = co_await state_->pool.begin(db::BeginMode::write);
      co_await db::insert_user(tx, u);
      co_await tx.commit();
    });
    return u;
  }

  // Runs a query returning one value, with user_id bound to $1, and reads that value as a 64-bit
  // integer.
  std::int64_t scalar(const std::string& sql, const std::string& user_id) {
    return run([&]() -> boost::asio::awaitable<std::int64_t> {
      co_return (co_await state_->pool.fetch_scalar(sql, user_id)).int64();
    });
  }

  // "" when the login went through, else "status message".
  std::string login(const db::User& checked, bool admin_login) {
    const nlohmann::json body = {{"device_id", device}, {"device_name", "Desk"}, {"client_kind", "desktop"}};
    // Only ApiError is turned into text; any other exception passes through run and fails the
    // test.
    try {
      run([&]() -> boost::asio::awaitable<void> { co_await api::complete_login(state_, checked, body, admin_login); });
    } catch (const api::ApiError& e) {
      return std::to_string(e.status) + " " + e.message;
    }
    return "";
  }

  api::StateHandle state_;
};

TEST_P(LoginRecheck, AChangeSinceThePasswordCheckRefusesTheLoginAndStoresNothing) {
  struct Case {
    const char* what;
    const char* stored_role;
    const char* stored_status;
    const char* stored_pass;
    bool admin_login;
    bool accepted;
  };
  // The caller always checked an active administrator whose hash was "checked-hash".
  const Case cases[] = {
      {"password changed meanwhile", "admin", "active", "newer-hash", false, false},
      {"locked meanwhile", "admin", "locked", "checked-hash", false, false},
      {"demoted meanwhile, console login", "user", "active", "checked-hash", true, false},
      {"demoted meanwhile, device login", "user", "active", "checked-hash", false, true},
      {"unchanged, console login", "admin", "active", "checked-hash", true, true},
  };
  // Every case stores a fresh user, so the counts filtered by that user's id see nothing left by
  // an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db::User stored = store_user(c.stored_role, c.stored_status, c.stored_pass);
    // The checked copy is the row as the password check saw it; the stored row differs from it in
    // at most one field per case.
    db::User checked = stored;
    checked.role = "admin";
    checked.status = "active";
    checked.pass = "checked-hash";

    EXPECT_EQ(login(checked, c.admin_login), c.accepted ? "" : "401 登录已失效，请重新登录");
    const std::int64_t sessions = scalar("SELECT COUNT(*) FROM kr_sessions WHERE user_id=$1", stored.id);
    const std::int64_t events = scalar("SELECT COUNT(*) FROM kr_events WHERE user_id=$1", stored.id);
    // The insert leaves revision at 0, so 1 means exactly one bump by an accepted login.
    const std::int64_t revision = scalar("SELECT revision FROM kr_users WHERE id=$1", stored.id);
    EXPECT_EQ(sessions, c.accepted ? 1 : 0);
    EXPECT_EQ(events, c.accepted ? 1 : 0);
    EXPECT_EQ(revision, c.accepted ? 1 : 0) << "a refused login rolls its revision bump back";
  }
}

// TEST_P cases run only for the parameters the suite is instantiated with, which happens here
// through this macro.
KORVEL_BOTH_ENGINES(LoginRecheck);

}  // namespace
