#include <gtest/gtest.h>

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
      {0, 12, true},    // a fresh address has twelve
      {0, 1, false},    // the thirteenth is refused
      {10, 1, true},    // one regained after 10 s
      {10, 1, false},
      {15, 1, false},   // half a token: refused, but the half is kept
      {20, 1, true},    // the refused attempt did not push the refill back
      {140, 12, true},  // 120 s of silence: full again, never more than twelve
      {140, 1, false},
      {139, 1, false},  // a clock reading before the last attempt adds nothing
  };
  AttemptTable table;
  for (const auto& step : script) {
    for (int i = 0; i < step.attempts; ++i) {
      EXPECT_EQ(take_attempt(table, "10.0.0.1", at(step.t)), step.allowed) << "t=" << step.t << " #" << i;
    }
  }
  EXPECT_TRUE(take_attempt(table, "10.0.0.2", at(140))) << "addresses have buckets of their own";
}

// A full table never refuses a newcomer: it gives up the address seen longest ago, and the
// others keep their buckets.
TEST(AttemptLimiter, FullTableEvictsTheAddressSeenLongestAgo) {
  AttemptTable table;
  for (int i = 0; i <= 10000; ++i) table.touch("192.0.2." + std::to_string(i), AttemptBucket{12, at(i * 0.01)});
  ASSERT_EQ(table.size(), 10001u);
  // A busy address, seen again last: its bucket is low and must survive.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(take_attempt(table, "192.0.2.0", at(295)));

  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(take_attempt(table, "198.51.100." + std::to_string(i), at(300))) << "newcomer " << i;
  }
  EXPECT_EQ(table.size(), 10001u) << "never past 10,001";
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(table.contains("192.0.2." + std::to_string(i))) << i;
  EXPECT_TRUE(table.contains("192.0.2.6"));
  EXPECT_FALSE(take_attempt(table, "192.0.2.0", at(300))) << "the busy address kept its empty bucket";
  EXPECT_TRUE(take_attempt(table, "192.0.2.6", at(300))) << "known addresses keep their buckets";
  EXPECT_EQ(table.size(), 10001u);

  // Once entries are 600 s idle they go, all at once, before anything is evicted.
  EXPECT_TRUE(take_attempt(table, "203.0.113.1", at(890)));
  EXPECT_EQ(table.size(), 8u) << "the five newcomers, the two used at 300 and this one stay";
}

TEST(AttemptLimiter, PruneKeepsRecentAndFutureEntries) {
  AttemptTable table;
  table.touch("old", {3, at(0)});
  table.touch("recent", {3, at(1)});
  table.touch("future", {3, at(1000)});
  prune_attempts(table, at(600.5));
  EXPECT_FALSE(table.contains("old"));
  EXPECT_TRUE(table.contains("recent")) << "599.5 s is less than 600 whole seconds";
  EXPECT_TRUE(table.contains("future"));
}

TEST(AttemptLimiter, KeysCountAnIpv6SiteAsOneClient) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"local", "local"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(attempt_key(address), key) << address;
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
      "0f8fad5b-d9cb-469f-a165-70867728950",     // one digit short
      "0f8fad5b-d9cb-469f-a165-70867728950g",    // not hex
      "0f8fad5bd9cb-469f-a165-70867728950e-",    // hyphens misplaced
      "{0f8fad5bd9cb469fa16570867728950e}",      // braces only round the hyphenated form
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
      {std::nullopt, false, true}, {std::nullopt, true, true},
      {user("user", "active"), false, false}, {user("user", "active"), true, true},
      {user("admin", "active"), false, false}, {user("admin", "active"), true, false},
      {user("user", "locked"), false, true}, {user("admin", "locked"), true, true},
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
      {"http://127.0.0.1:8787", false},
      {"https://sync.example.org", true},
      {"https://sync.example.org/", true},
      {"HTTPS://sync.example.org", false},
      {"Https://sync.example.org", false},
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

// With every login permit taken the routes answer before touching the database; the
// limiter still counts each attempt first.
TEST(LoginGuards, LimiterThenPermitsInThatOrder) {
  auto state = bare_state();
  std::vector<korvel::support::AsyncSemaphore::Permit> held;
  while (auto p = state->login_permits.try_acquire()) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), 4u);

  auto login = [&](bool admin) {
    return refusal_of([&]() -> boost::asio::awaitable<void> {
      korvel::net::Request request;
      request.method = "POST";
      request.body_text = "not even JSON";
      co_await handle_login(state, request, "203.0.113.9", admin);
    });
  };
  auto reg = [&] {
    return refusal_of([&]() -> boost::asio::awaitable<void> {
      korvel::net::Request request;
      co_await handle_register(state, request, "203.0.113.9");
    });
  };
  const std::string busy = "503 登录服务忙，请稍后重试";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login(i % 2 == 0), busy) << i;
  EXPECT_EQ(reg(), busy);
  EXPECT_EQ(reg(), busy);
  EXPECT_EQ(login(false), "429 尝试过于频繁，请稍后重试");
  EXPECT_EQ(reg(), "429 尝试过于频繁，请稍后重试");

  Authed authed;
  EXPECT_EQ(refusal_of([&]() -> boost::asio::awaitable<void> {
              korvel::net::Request request;
              co_await handle_password_change(state, request, authed);
            }),
            "503 密码服务忙");

  held.pop_back();
  EXPECT_EQ(refusal_of([&]() -> boost::asio::awaitable<void> {
              korvel::net::Request request;
              request.body_text = "[";
              co_await handle_login(state, request, "203.0.113.10", false);
            }),
            "400 JSON 格式错误")
      << "a freed permit serves the next login";
  EXPECT_EQ(state->login_permits.available(), 1u) << "the permit comes back when the reply is built";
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
