#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/auth.hpp"
#include "api/json_reply.hpp"
#include "api/routes.hpp"
#include "api/views.hpp"
#include "config/config.hpp"
#include "db_engines.hpp"
#include "support/base64.hpp"

using namespace korvel::api;
using Clock = std::chrono::steady_clock;
using korvel::db::testing::run;

namespace {

Clock::time_point at(double seconds) {
  return Clock::time_point{} + std::chrono::hours(1) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The ApiError a handler ends with, as "status message"; "" when it succeeds.
template <class F>
std::string refusal_of(F make) {
  try {
    run(std::move(make), 2);
  } catch (const ApiError& e) {
    return std::to_string(e.status) + " " + e.message;
  }
  return "";
}

StateHandle bare_state() {
  return build_state(korvel::db::DbPool{}, korvel::config::default_config(), "/nonexistent", korvel::support::Limits{});
}

}  // namespace

TEST(AttemptLimiter, BurstRefillAndRefusedAttemptsKeepTheirRefill) {
  struct Step {
    double t;
    int attempts;
    bool allowed;
  };
  const Step script[] = {
      {0, 12, true},                     // a fresh address has twelve
      {0, 1, false},                     // the thirteenth is refused
      {10, 1, true},                     // one regained after 10 s
      {10, 1, false},  {15, 1, false},   // half a token: refused, but the half is kept
      {20, 1, true},                     // the refused attempt did not push the refill back
      {140, 12, true},                   // 120 s of silence: full again, never more than twelve
      {140, 1, false}, {139, 1, false},  // a clock reading before the last attempt adds nothing
  };
  LoginAttempts attempts;
  const AttemptKeys keys = attempt_keys("10.0.0.1");
  for (const auto& step : script) {
    for (int i = 0; i < step.attempts; ++i) {
      EXPECT_EQ(attempts.take(keys, at(step.t)), step.allowed) << "t=" << step.t << " #" << i;
    }
  }
  EXPECT_TRUE(attempts.take(attempt_keys("10.0.0.2"), at(140))) << "addresses have buckets of their own";
}

// Many addresses of one network share its bucket: 48 at once for an IPv4 /24 or an IPv6 /56,
// 192 for an IPv6 /48; an attempt refused at any level takes nothing at the others, and one
// given back returns to every level.
TEST(AttemptLimiter, NetworksAndSitesHaveBucketsOfTheirOwn) {
  struct Case {
    const char* what;
    std::function<std::string(int)> address;  // the i-th address, each of a bucket of its own
    int allowed;
    std::string neighbour;  // of another network or site
  };
  auto hex = [](int i) {
    std::ostringstream text;
    text << std::hex << i;
    return text.str();
  };
  const Case cases[] = {
      {"IPv4 /24", [](int i) { return "198.51.100." + std::to_string(i); }, 48, "198.51.101.1"},
      {"IPv6 /56", [&](int i) { return "2001:db8:7:" + hex(i) + "::1"; }, 48, "2001:db8:7:100::1"},
      {"IPv6 /48", [&](int i) { return "2001:db8:8:" + hex(i) + "00::1"; }, 192, "2001:db8:9::1"},
  };
  for (const auto& c : cases) {
    LoginAttempts attempts;
    int allowed = 0;
    for (int i = 0; i < 250; ++i) allowed += attempts.take(attempt_keys(c.address(i)), at(0)) ? 1 : 0;
    EXPECT_EQ(allowed, c.allowed) << c.what;
    EXPECT_TRUE(attempts.take(attempt_keys(c.neighbour), at(0))) << c.what << ": another network";

    // One given back returns to the network; the refusals took nothing from the addresses
    // themselves, so a refused one gets in with it, and then the network is empty again.
    attempts.give_back(attempt_keys(c.address(0)));
    EXPECT_TRUE(attempts.take(attempt_keys(c.address(249)), at(0))) << c.what;
    EXPECT_FALSE(attempts.take(attempt_keys(c.address(248)), at(0))) << c.what;
  }
}

// A request turned away for want of a permit gives its attempt back at every level.
TEST(AttemptLimiter, GivenBackAttemptsReturnEverywhere) {
  LoginAttempts attempts;
  const AttemptKeys keys = attempt_keys("2001:db8:1:2::9");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(attempts.take(keys, at(0))) << i;
    attempts.give_back(keys);
  }
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(attempts.take(keys, at(0))) << i;
  EXPECT_FALSE(attempts.take(keys, at(0)));
}

// What goes first for a login permit is the pair of an address and the name it logged in with,
// for a day, until a password fails there; the account's own bucket bounds how often.
TEST(AttemptLimiter, PairsThatLoggedInGoFirstForADayUntilTheyFail) {
  korvel::support::Limits::LoginAttempts limits;
  limits.logged_in_pairs = 2;
  LoginAttempts attempts(limits);
  const AttemptKeys a = attempt_keys("192.0.2.1"), b = attempt_keys("192.0.2.2"), c = attempt_keys("192.0.2.3");
  EXPECT_EQ(attempts.first_in_line(a, "alice", at(0)), "");
  attempts.note_success(a, "alice", "id-alice", at(0));
  EXPECT_EQ(attempts.first_in_line(a, "alice", at(86'399)), "id-alice");
  EXPECT_EQ(attempts.first_in_line(a, "alice", at(86'400)), "") << "a day later";
  EXPECT_EQ(attempts.first_in_line(attempt_keys("192.0.2.1"), "alice", at(10)), "id-alice");
  EXPECT_EQ(attempts.first_in_line(a, "bob", at(10)), "") << "the address alone proves nothing";
  EXPECT_EQ(attempts.first_in_line(attempt_keys("192.0.2.0"), "alice", at(10)), "") << "per address, not per network";
  EXPECT_EQ(attempts.first_in_line(a, std::string("alice\0", 6), at(10)), "") << "the name is the whole key";

  attempts.note_success(b, "alice", "id-alice", at(1));
  attempts.note_success(a, "alice", "id-alice", at(2));  // seen again: now the most recent
  attempts.note_success(c, "alice", "id-alice", at(3));  // full: b, whose success lies longest ago, goes
  EXPECT_EQ(attempts.first_in_line(a, "alice", at(4)), "id-alice");
  EXPECT_EQ(attempts.first_in_line(b, "alice", at(4)), "");
  EXPECT_EQ(attempts.first_in_line(c, "alice", at(4)), "id-alice");

  attempts.note_failure(c, "alice");
  EXPECT_EQ(attempts.first_in_line(c, "alice", at(5)), "") << "a pair whose password failed";
  EXPECT_EQ(attempts.first_in_line(a, "alice", at(5)), "id-alice") << "the account's other pairs stay";
}

// One account's many addresses push out only its own oldest pairs, never another account's.
TEST(AttemptLimiter, OneAccountsPairsCannotPushOthersOut) {
  korvel::support::Limits::LoginAttempts limits;
  limits.logged_in_pairs = 4;
  limits.logged_in_pairs_per_account = 2;
  LoginAttempts attempts(limits);
  const AttemptKeys boss = attempt_keys("203.0.113.1");
  attempts.note_success(boss, "boss", "id-boss", at(0));
  for (int i = 1; i <= 5; ++i)
    attempts.note_success(attempt_keys("198.51.100." + std::to_string(i)), "mallory", "id-mallory", at(i));
  EXPECT_EQ(attempts.first_in_line(boss, "boss", at(6)), "id-boss") << "the oldest pair of all, of another account";
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(attempts.first_in_line(attempt_keys("198.51.100." + std::to_string(i)), "mallory", at(6)) == "id-mallory",
              i >= 4)
        << i;
  }
  // The name now leads to another account: the pair counts with that one.
  attempts.note_success(boss, "boss", "id-new-boss", at(7));
  EXPECT_EQ(attempts.first_in_line(boss, "boss", at(8)), "id-new-boss");
}

// However many addresses an account logged in from, its requests go first only as often as
// its own bucket allows, and its sessions draw on the same bucket; other accounts keep theirs.
TEST(AttemptLimiter, EachAccountGoesFirstFromItsOwnBucket) {
  korvel::support::Limits::LoginAttempts limits;
  limits.account_burst = 3;
  limits.account_seconds_per_attempt = 10;
  LoginAttempts attempts(limits);
  std::vector<AttemptKeys> known;
  for (int i = 1; i <= 6; ++i) {
    known.push_back(attempt_keys("198.51." + std::to_string(i) + ".1"));
    attempts.note_success(known.back(), "mallory", "id-mallory", at(0));
  }
  attempts.note_success(known[0], "boss", "id-boss", at(0));
  int first = 0;
  for (const auto& keys : known) first += attempts.first_in_line(keys, "mallory", at(1)) == "id-mallory" ? 1 : 0;
  EXPECT_EQ(first, 3) << "the account's burst";
  EXPECT_FALSE(attempts.account_first("id-mallory", at(1))) << "its sessions share it";
  EXPECT_EQ(attempts.first_in_line(known[0], "boss", at(1)), "id-boss") << "from the same address, another account";
  EXPECT_TRUE(attempts.account_first("id-boss", at(1)));

  attempts.give_back_account("id-mallory");
  EXPECT_TRUE(attempts.account_first("id-mallory", at(1))) << "one given back";
  EXPECT_EQ(attempts.first_in_line(known[1], "mallory", at(1)), "");
  EXPECT_EQ(attempts.first_in_line(known[1], "mallory", at(11)), "id-mallory") << "one regained after 10 s";
}

TEST(AttemptLimiter, KeysCountAnIpv6SiteAsOneClientAndTheirNetworksTogether) {
  struct Case {
    std::string address, key, network, site;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.0/24", ""},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.0/24", ""},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/56", "2001:db8:1::/48"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64", "2001:db8:1::/56", "2001:db8:1::/48"},
      {"2001:db8:1:3ff::1", "2001:db8:1:3ff::/64", "2001:db8:1:300::/56", "2001:db8:1::/48"},
      {"::1", "::/64", "::/56", "::/48"},
      {"local", "local", "", ""},
  };
  for (const auto& c : cases) {
    const AttemptKeys keys = attempt_keys(c.address);
    EXPECT_EQ(keys.address, c.key) << c.address;
    EXPECT_EQ(keys.network, c.network) << c.address;
    EXPECT_EQ(keys.site, c.site) << c.address;
  }
}

TEST(DeviceId, AcceptedFormsAreStoredLowerCaseHyphenated) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string accepted[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-A165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const auto& text : accepted) EXPECT_EQ(normalize_device_id(text), canonical) << text;
  // Any version is kept as it is, not only version 4.
  EXPECT_EQ(normalize_device_id("00000000-0000-1000-8000-000000000000"), "00000000-0000-1000-8000-000000000000");

  const std::string refused[] = {
      "",
      "device-1",
      "0f8fad5b-d9cb-469f-a165-70867728950",   // one digit short
      "0f8fad5b-d9cb-469f-a165-70867728950g",  // not hex
      "0f8fad5bd9cb-469f-a165-70867728950e-",  // hyphens misplaced
      "{0f8fad5bd9cb469fa16570867728950e}",    // braces only round the hyphenated form
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      "(0f8fad5b-d9cb-469f-a165-70867728950e)",
      " 0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const auto& text : refused) {
    std::string id = normalize_device_id(text);
    EXPECT_EQ(id.size(), 36u) << text;
    EXPECT_NE(id, canonical) << text;
    EXPECT_EQ(id[14], '4') << "a new random id is version 4: " << id;
    EXPECT_EQ(normalize_device_id(id), id);
  }
  EXPECT_NE(normalize_device_id("x"), normalize_device_id("x")) << "each invalid id gets a fresh one";
}

TEST(LoginRefused, OnlyActiveUsersAndAdminsAtTheConsole) {
  auto user = [](std::string role, std::string status) {
    korvel::db::User u;
    u.role = std::move(role);
    u.status = std::move(status);
    return std::optional<korvel::db::User>(u);
  };
  struct Case {
    std::optional<korvel::db::User> user;
    bool admin_login;
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, false, true},
      {std::nullopt, true, true},
      {user("user", "active"), false, false},
      {user("user", "active"), true, true},
      {user("admin", "active"), false, false},
      {user("admin", "active"), true, false},
      {user("user", "locked"), false, true},
      {user("admin", "locked"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login_refused(c.user, c.admin_login), c.refused)
        << (c.user ? c.user->role + "/" + c.user->status : "none") << " admin_login=" << c.admin_login;
  }
}

TEST(DummyPassHash, StoredHashWinsAndTheBuiltInOneHasTheStoredForm) {
  EXPECT_EQ(dummy_pass_hash(std::string("$argon2id$stored")), "$argon2id$stored");
  const std::string dummy = dummy_pass_hash(std::nullopt);
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_EQ(dummy.size(), 95u);
  ASSERT_EQ(dummy.substr(0, prefix.size()), prefix);
  ASSERT_EQ(dummy[prefix.size() + 20], '$');
  auto salt = korvel::support::base64_decode_nopad(dummy.substr(prefix.size(), 20));
  auto hash = korvel::support::base64_decode_nopad(dummy.substr(prefix.size() + 21));
  ASSERT_TRUE(salt && hash);
  EXPECT_EQ(salt->size(), 15u);
  EXPECT_EQ(hash->size(), 32u);
}

TEST(AdminCookie, SecureOnlyForLowerCaseHttps) {
  const std::string base = "kradmin=tok; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800";
  struct Case {
    std::string public_url;
    bool secure;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", false},    {"https://sync.example.org", true},  {"https://sync.example.org/", true},
      {"HTTPS://sync.example.org", false}, {"Https://sync.example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admin_cookie("tok", c.public_url), base + (c.secure ? "; Secure" : "")) << c.public_url;
  }
  EXPECT_EQ(admin_cookie_clear, "kradmin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST(Views, ExactMembersAndNoSecrets) {
  korvel::db::User u{"u-1", "Alice", "alice", "", "$argon2id$secret", "user", "active", 1700000000, 5, 2, "env"};
  EXPECT_EQ(compact_json(user_view(u)),
            R"({"created":1700000000,"email":null,"email_verified":false,"id":"u-1","name":"Alice",)"
            R"("role":"user","scheme":"86","status":"active"})");
  u.email = "alice@example.org";
  u.role = "admin";
  u.status = "locked";
  EXPECT_EQ(compact_json(user_view(u)),
            R"({"created":1700000000,"email":"alice@example.org","email_verified":false,"id":"u-1",)"
            R"("name":"Alice","role":"admin","scheme":"86","status":"locked"})");

  korvel::db::Session s{"s-1", "u-1", "d-1", "Phone", "android", "deadbeef", 10, 20, 30};
  EXPECT_EQ(compact_json(session_view(s)),
            R"({"client_kind":"android","created":10,"device_id":"d-1","device_name":"Phone",)"
            R"("expires":30,"id":"s-1","last_seen":20,"user_id":"u-1"})");
}

// With every login permit taken past the wait, the routes answer before touching the
// database; the limiter still counts each attempt first, and the body is read before the wait.
TEST(LoginGuards, LimiterBodyThenPermitsInThatOrder) {
  korvel::support::Limits limits;
  limits.permits.login_wait = std::chrono::milliseconds(1);
  auto state = build_state(korvel::db::DbPool{}, korvel::config::default_config(), "/nonexistent", limits);
  std::vector<LoginPermit> held;
  while (auto p = state->login_permits.try_acquire()) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), 4u);

  const std::string credentials = R"({"identifier":"grace","password":"a password 1"})";
  auto login = [&](bool admin, const std::string& body) {
    return refusal_of([&]() -> boost::asio::awaitable<void> {
      korvel::net::Request request;
      request.method = "POST";
      request.body_text = body;
      co_await handle_login(state, request, "203.0.113.9", admin);
    });
  };
  auto reg = [&] {
    return refusal_of([&]() -> boost::asio::awaitable<void> {
      korvel::net::Request request;
      request.body_text = R"({"name":"grace","password":"a password 1"})";
      co_await handle_register(state, request, "203.0.113.9");
    });
  };
  const std::string busy = "503 登录服务忙，请稍后重试";
  // A 503 made no guess: it gives its attempt back, so busy replies never lead to 429.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(login(i % 2 == 0, credentials), busy) << i;
  EXPECT_EQ(reg(), busy);
  EXPECT_EQ(reg(), busy);
  EXPECT_EQ(login(false, "not even JSON"), "400 JSON 格式错误") << "the body before the permit";

  Authed authed;
  authed.user.id = "id-grace";
  EXPECT_EQ(refusal_of([&]() -> boost::asio::awaitable<void> {
              korvel::net::Request request;
              request.body_text = R"({"current_password":"a password 1","new_password":"a password 2"})";
              co_await handle_password_change(state, request, authed);
            }),
            "503 密码服务忙");
  EXPECT_EQ(state->login_permits.waiting(), std::make_pair(std::size_t{0}, std::size_t{0})) << "none left waiting";

  held.pop_back();
  EXPECT_EQ(refusal_of([&]() -> boost::asio::awaitable<void> {
              korvel::net::Request request;
              request.body_text = "[";
              co_await handle_login(state, request, "203.0.113.10", false);
            }),
            "400 JSON 格式错误")
      << "a freed permit serves the next login";
  EXPECT_EQ(state->login_permits.available(), 1u) << "the permit comes back when the reply is built";
  for (int i = 0; i < 11; ++i) EXPECT_EQ(login(false, "["), "400 JSON 格式错误") << i;
  EXPECT_EQ(login(false, "["), "429 尝试过于频繁，请稍后重试") << "the limiter still counts what got a permit";
}

// A login turned away for want of a permit gives back what going first took from its account.
TEST(LoginGuards, TurnedAwayFirstInLineGivesTheAccountsAttemptBack) {
  korvel::support::Limits limits;
  limits.permits.login_wait = std::chrono::milliseconds(1);
  limits.login_attempts.account_burst = 1;
  auto state = build_state(korvel::db::DbPool{}, korvel::config::default_config(), "/nonexistent", limits);
  std::vector<LoginPermit> held;
  while (auto p = state->login_permits.try_acquire()) held.push_back(std::move(*p));
  state->attempts.note_success(attempt_keys("2001:db8:5:6::1"), "alice", "id-alice", Clock::now());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(refusal_of([&]() -> boost::asio::awaitable<void> {
                korvel::net::Request request;
                request.body_text = R"({"identifier":"Alice ","password":"a password 1"})";
                co_await handle_login(state, request, "2001:db8:5:6::ffff", false);
              }),
              "503 登录服务忙，请稍后重试")
        << i;
  }
  EXPECT_TRUE(state->attempts.account_first("id-alice", Clock::now())) << "its one attempt is still there";
}

TEST(Refresh, RefusedForTheConsoleCookie) {
  auto state = bare_state();
  Authed authed;
  authed.by_cookie = true;
  EXPECT_EQ(refusal_of([&]() -> boost::asio::awaitable<void> {
              korvel::net::Request request;
              co_await handle_refresh(state, request, authed);
            }),
            "401 登录已失效，请重新登录");
}

// The state takes its permits, budgets, limiter and body limit from the limits it is built
// with, and the login route holds requests to them.
TEST(LoginGuards, StateHoldsRequestsToItsOwnLimits) {
  korvel::support::Limits limits;
  limits.permits.login = 1;
  limits.permits.sync = 3;
  limits.budgets.body_bytes = 4096;
  limits.budgets.reply_bytes = 8192;
  limits.login_attempts.burst = 3;
  limits.requests.small_json_bytes = 64;
  auto state = build_state(korvel::db::DbPool{}, korvel::config::default_config(), "/nonexistent", limits);
  EXPECT_EQ(state->login_permits.available(), 1u);
  EXPECT_EQ(state->sync_permits.available(), 3u);
  EXPECT_EQ(state->body_budget.capacity(), 4096u);
  EXPECT_EQ(state->reply_budget.capacity(), 8192u);

  auto login = [&](std::string body) {
    return refusal_of([&]() -> boost::asio::awaitable<void> {
      korvel::net::Request request;
      request.method = "POST";
      request.body_text = std::move(body);
      co_await handle_login(state, request, "203.0.113.9", false);
    });
  };
  EXPECT_EQ(login("{\"name\":\"" + std::string(60, 'x') + "\"}"), "413 请求超过大小限制") << "past 64 bytes";
  EXPECT_EQ(login("["), "400 JSON 格式错误") << "within them";
  EXPECT_EQ(login("["), "400 JSON 格式错误");
  EXPECT_EQ(login("["), "429 尝试过于频繁，请稍后重试") << "the fourth attempt past a burst of three";
  EXPECT_EQ(state->login_permits.available(), 1u);
}
