// Logins and password changes act on the user row as it stands inside their transaction: a
// password change, a lock or a demotion made after their password check wins, and the refused
// request leaves no trace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/api_error.hpp"
#include "api/app_state.hpp"
#include "api/auth.hpp"
#include "api/routes.hpp"
#include "security/passwords.hpp"
#include "db_engines.hpp"
#include "support/blocking.hpp"
#include "support/clock.hpp"
#include "support/random.hpp"

namespace {

using namespace korvel;
using db::testing::EngineTest;
using db::testing::run;

// Joins the blocking pool before the crypto library's exit cleanup, as the program entry does,
// so the random-generator state of the pool threads that hashed is released.
class BlockingPoolShutdown : public ::testing::Environment {
 public:
  // Runs once, after every test in the binary has finished.
  void TearDown() override { support::shutdown_blocking_pool(); }
};
// Registration happens during static initialization, before the tests run; gtest takes ownership
// of the environment object, and the pointer is kept only so that the call is made.
const auto* const pool_shutdown = ::testing::AddGlobalTestEnvironment(new BlockingPoolShutdown);

// Every login body uses the same device id, so the only difference between cases is the stored
// row.
constexpr const char* device = "0f8fad5b-d9cb-469f-a165-70867728950e";

class Recheck : public EngineTest {
 protected:
  // When the base fixture leaves scratch_ empty, state_ stays null, and TearDown then closes
  // nothing.
  void SetUp() override {
    EngineTest::SetUp();
    if (!scratch_) return;
    state_ = run([this]() -> boost::asio::awaitable<api::StateHandle> {
      auto pool = co_await db::open_database(db().data_dir(), db().config());
      co_return api::build_state(pool, db().config(), db().data_dir(), support::Limits{});
    });
  }
  void TearDown() override {
    // The pool is closed before the base fixture tears down its engine.
    if (state_) run([this]() -> boost::asio::awaitable<void> { co_await state_->pool.close(); });
    EngineTest::TearDown();
  }

  // Inserts a row with a name made from "u" plus the first eight characters of the id, so repeated
  // calls never clash on name or name_key.
  db::User store_user(const std::string& role, const std::string& status, const std::string& pass) {
    db::User u;
    u.id = support::new_uuid_v4();
    u.name = "u" + u.id.substr(0, 8);
    u.name_key = u.name;
    u.pass = pass;
    u.role = role;
    u.status = status;
    u.created = support::now_unix();
    // Committed before any test step, so the later transaction reads this row as already stored.
    run([&]() -> boost::asio::awaitable<void> {
      auto tx = co_await state_->pool.begin(db::BeginMode::write);
      co_await db::insert_user(tx, u);
      co_await tx.commit();
    });
    return u;
  }

  std::int64_t scalar(const std::string& sql, const std::string& user_id) {
    return run([&]() -> boost::asio::awaitable<std::int64_t> {
      co_return (co_await state_->pool.fetch_scalar(sql, user_id)).int64();
    });
  }

  // "" when the login went through, else "status message".
  std::string login(const db::User& checked, bool admin_login) {
    const nlohmann::json body = {{"device_id", device}, {"device_name", "Desk"}, {"client_kind", "desktop"}};
    // An ApiError becomes "status message" text; any other exception fails the test.
    try {
      run([&]() -> boost::asio::awaitable<void> { co_await api::complete_login(state_, checked, body, admin_login); });
    } catch (const api::ApiError& e) {
      return std::to_string(e.status) + " " + e.message;
    }
    return "";
  }

  api::StateHandle state_;
};

TEST_P(Recheck, AChangeSinceThePasswordCheckRefusesTheLoginAndStoresNothing) {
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
  // A new user per case keeps the counts by user id limited to that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db::User stored = store_user(c.stored_role, c.stored_status, c.stored_pass);
    // checked stands for what the password check saw: an active admin with "checked-hash". stored
    // differs from it in exactly one field, or in none for the unchanged case.
    db::User checked = stored;
    checked.role = "admin";
    checked.status = "active";
    checked.pass = "checked-hash";

    EXPECT_EQ(login(checked, c.admin_login), c.accepted ? "" : "401 登录已失效，请重新登录");
    const std::int64_t sessions = scalar("SELECT COUNT(*) FROM kr_sessions WHERE user_id=$1", stored.id);
    const std::int64_t events = scalar("SELECT COUNT(*) FROM kr_events WHERE user_id=$1", stored.id);
    // The insert leaves revision at 0, so an accepted login shows 1 and a refused one must show 0.
    const std::int64_t revision = scalar("SELECT revision FROM kr_users WHERE id=$1", stored.id);
    EXPECT_EQ(sessions, c.accepted ? 1 : 0);
    EXPECT_EQ(events, c.accepted ? 1 : 0);
    EXPECT_EQ(revision, c.accepted ? 1 : 0) << "a refused login rolls its revision bump back";
  }
}

// The session check read the row with `old_hash`; by the time the change runs its transaction
// the stored row differs.
TEST_P(Recheck, APasswordChangeLosesToAChangeSinceTheSessionCheck) {
  // A real hash of "old password", made once, so that the current password in the request body
  // verifies against authed.user.pass in every case.
  const std::string old_hash = security::hash_password_blocking("old password");
  struct Case {
    const char* what;
    const char* stored_status;
    bool other_change;
    bool accepted;
  };
  const Case cases[] = {
      {"password changed meanwhile", "active", true, false},
      {"locked meanwhile", "locked", false, false},
      {"unchanged", "active", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The password-changed case stores a different hash while staying active; the locked case
    // keeps old_hash but stores a locked status.
    db::User stored = store_user("user", c.stored_status, c.other_change ? "changed-elsewhere" : old_hash);
    api::Authed authed;
    // authed is what the session check read: an active user with old_hash, whatever the stored row
    // now says.
    authed.user = stored;
    authed.user.status = "active";
    authed.user.pass = old_hash;
    authed.session.id = support::new_uuid_v4();
    authed.session.user_id = stored.id;
    const std::string other_session = support::new_uuid_v4();
    // Two sessions are stored for the user: the one making the request and another one, so the
    // session count shows whether the change removed one.
    run([&]() -> boost::asio::awaitable<void> {
      auto tx = co_await state_->pool.begin(db::BeginMode::write);
      const std::int64_t expires = support::now_unix() + 3600;
      for (const std::string& id : {authed.session.id, other_session}) {
        const std::string hash = support::random_token();
        // $1 fills both id and device_id. created and last_seen are 0, and expires lies an hour
        // ahead so neither session has lapsed; each gets its own random token hash.
        co_await tx.execute(
            "INSERT INTO "
            "kr_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,last_seen,expires) "
            "VALUES($1,$2,$1,'','',$3,0,0,$4)",
            id, stored.id, hash, expires);
      }
      co_await tx.commit();
    });

    std::string outcome;
    try {
      run([&]() -> boost::asio::awaitable<void> {
        net::Request request;
        request.method = "POST";
        // The current password matches old_hash, so any refusal comes from the recheck against the
        // stored row and not from a wrong password.
        request.body_text = R"({"current_password":"old password","new_password":"new password"})";
        co_await api::handle_password_change(state_, request, authed);
      });
    } catch (const api::ApiError& e) {
      outcome = std::to_string(e.status) + " " + e.message;
    }
    EXPECT_EQ(outcome, c.accepted ? "" : "401 登录已失效，请重新登录");
    const std::string pass = run([&]() -> boost::asio::awaitable<std::string> {
      co_return (co_await state_->pool.fetch_scalar("SELECT pass FROM kr_users WHERE id=$1", stored.id)).text();
    });
    // stored.pass is the hash as inserted: it must be untouched after a refusal and replaced after
    // an accepted change.
    EXPECT_EQ(pass == stored.pass, !c.accepted) << "the stored hash changes only when the change went through";
    // An accepted change leaves one of the two sessions; a refused one leaves both.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kr_sessions WHERE user_id=$1", stored.id), c.accepted ? 1 : 2);
    // Revision goes from 0 to 1 only when the change commits.
    EXPECT_EQ(scalar("SELECT revision FROM kr_users WHERE id=$1", stored.id), c.accepted ? 1 : 0);
  }
}

// The TEST_P suite runs only for the parameters this macro instantiates it with.
KORVEL_BOTH_ENGINES(Recheck);

}  // namespace
