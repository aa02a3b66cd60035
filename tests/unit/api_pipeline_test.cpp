// The frame of every request against a real SQLite pool: the state a service starts with, the
// live settings behind the server information, and what every reply carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/pipeline.hpp"
#include "db_engines.hpp"

namespace {

using namespace korvel;
using db::testing::run;
using db::testing::Scratch;

// Unlike the engine fixtures, this one always uses a SQLite scratch database and builds its state
// with default Limits.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = run([this]() -> boost::asio::awaitable<api::StateHandle> {
      // Each test gets a new pool and state, so a setting written by one test does not carry into
      // the next.
      auto pool = co_await db::open_database(scratch_.data_dir(), scratch_.config());
      co_return api::build_state(pool, scratch_.config(), scratch_.data_dir(), support::Limits{});
    });
  }
  void TearDown() override {
    if (state_) run([this]() -> boost::asio::awaitable<void> { co_await state_->pool.close(); });
  }

  // The request carries only a method and a target, with no headers or body, and goes through
  // handle_request as a whole, routing and reply decoration included.
  net::Response call(std::string method, std::string target) {
    return run([&]() -> boost::asio::awaitable<net::Response> {
      net::Request request;
      request.method = method;
      request.target = target;
      co_return co_await api::handle_request(state_, request);
    });
  }

  // Collects every value of the header with exactly this name, in order, so a header sent twice
  // shows up as two entries.
  static std::vector<std::string> values(const net::Response& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) {
      if (h.name == name) out.push_back(h.value);
    }
    return out;
  }

  // Declared before state_, so the scratch database is constructed before the state and destroyed
  // after it.
  Scratch scratch_{db::Kind::sqlite};
  api::StateHandle state_;
};

TEST_F(Pipeline, StateStartsWithNoBackupAndItsPermits) {
  auto status =
      run([this]() -> boost::asio::awaitable<backup::BackupStatus> { co_return co_await state_->backups.status(); });
  // A freshly built state reports only that no backup is running.
  EXPECT_EQ(backup::status_json(status).dump(), R"({"running":false})");

  // Default Limits give four login permits and two sync permits; keeping them in vectors holds
  // them taken while the next try_acquire is checked.
  std::vector<api::LoginPermits::Permit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = state_->login_permits.try_acquire();
    ASSERT_TRUE(p) << "login permit " << i;
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(state_->login_permits.try_acquire()) << "a fifth login permit";
  std::vector<support::AsyncFairSemaphore::Permit> held_sync;
  for (int i = 0; i < 2; ++i) {
    auto p = state_->sync_permits.try_acquire();
    ASSERT_TRUE(p) << "sync permit " << i;
    held_sync.push_back(std::move(*p));
  }
  EXPECT_FALSE(state_->sync_permits.try_acquire()) << "a third sync permit";
}

TEST_F(Pipeline, ServerInformationReadsTheLiveSettings) {
  auto registration = [this] {
    // The query string does not affect which route answers.
    auto r = call("GET", "/api/v1/server?x=1");
    EXPECT_EQ(r.status, 200u);
    return nlohmann::json::parse(r.body).at("registration").get<bool>();
  };
  EXPECT_FALSE(registration());
  // The setting is changed through the config's write handle, with no new state built, so the
  // second request has to read it at request time.
  run([this]() -> boost::asio::awaitable<void> {
    auto settings = co_await state_->config.write();
    settings->registration = true;
  });
  EXPECT_TRUE(registration()) << "no restart needed";
}

TEST_F(Pipeline, EveryReplyCarriesTheSecurityHeadersOnce) {
  // Each of these must appear exactly once on every reply, whatever the outcome.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"referrer-policy", "no-referrer"},
      {"content-security-policy",
       "default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'"},
  };
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  } cases[] = {
      {"GET", "/app.css", 200},     {"GET", "/healthz", 200},
      {"HEAD", "/healthz", 401},    {"CONNECT", "example.test:443", 401},
      {"BREW", "/api/v1/pot", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // Comparing with a one-element vector checks both that the header is present and that it is
    // not duplicated.
    for (const auto& [name, value] : expected) EXPECT_EQ(values(r, name), std::vector<std::string>{value}) << name;
  }
}

}  // namespace
