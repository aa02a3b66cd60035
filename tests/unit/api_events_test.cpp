// Audit events: an event stored inside a handler's transaction shares its fate, record_event
// stores one on its own, and a failing store surfaces as the generic 500.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/app_state.hpp"
#include "api/events.hpp"
#include "db_engines.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace {

using namespace korvel;
using db::testing::EngineTest;
using db::testing::run;

// Keeps every line the api target writes, so the "request failed" line can be read back.
class CapturingLogger : public support::Logger {
 public:
  // One write call: its target, its message and the text of its error field, or empty when there
  // is none.
  struct Line {
    std::string target, message, error;
  };
  bool enabled(support::LogLevel, std::string_view) const noexcept override { return true; }
  void write(support::LogLevel, std::string_view target, std::string_view message,
             std::span<const support::LogField> fields) noexcept override {
    // Only an error field whose value holds a string_view is copied; fields of other names or
    // types are ignored.
    Line line{std::string(target), std::string(message), ""};
    for (const auto& f : fields) {
      if (f.name == "error") {
        if (auto* text = std::get_if<std::string_view>(&f.value.get())) line.error = std::string(*text);
      }
    }
    // lines_ is guarded by mutex_ in both write and lines, and lines returns a copy so a test can
    // read it while more lines arrive.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// The process keeps the first logger installed; null when another test program part got there
// first, in which case the log half of a test is skipped.
CapturingLogger* capturing_logger() {
  static CapturingLogger logger;
  // The static initialiser runs once, so installation is tried a single time and its outcome is
  // reused by every later call.
  static const bool installed = support::install_logger(&logger);
  return installed ? &logger : nullptr;
}

db::User sample_user(const std::string& id) {
  db::User u;
  u.id = id;
  // The name is built from the first eight characters of the id, so users made from fresh UUIDs
  // get different names.
  u.name = "user-" + id.substr(0, 8);
  u.name_key = u.name;
  u.pass = "x";
  u.role = "user";
  u.status = "active";
  u.created = support::now_unix();
  return u;
}

class EventStore : public EngineTest {
 protected:
  // Opens a pool on the engine's data directory and builds the app state with default limits, the
  // same way for both engines.
  api::StateHandle open_state() {
    return run([this]() -> boost::asio::awaitable<api::StateHandle> {
      auto pool = co_await db::open_database(db().data_dir(), db().config());
      co_return api::build_state(pool, db().config(), db().data_dir(), support::Limits{});
    });
  }

  static std::int64_t count(const api::StateHandle& state, const std::string& table) {
    return run([&]() -> boost::asio::awaitable<std::int64_t> {
      auto v = co_await state->pool.fetch_scalar("SELECT COUNT(*) FROM " + table);
      co_return v.int64();
    });
  }

  static void close(const api::StateHandle& state) {
    run([&]() -> boost::asio::awaitable<void> { co_await state->pool.close(); });
  }
};

// The event and the change it records either both land or neither does.
TEST_P(EventStore, InsertEventFollowsTheCallersTransaction) {
  auto state = open_state();
  struct Case {
    bool commit;
    std::int64_t users, events;
  };
  // Rows accumulate across the cases: the rolled-back case leaves 0 users and 0 events, and the
  // committed one then makes it 1 and 1.
  const Case cases[] = {{false, 0, 0}, {true, 1, 1}};
  for (const auto& c : cases) {
    run([&]() -> boost::asio::awaitable<void> {
      auto tx = co_await state->pool.begin(db::BeginMode::write);
      db::User user = sample_user(support::new_uuid_v4());
      co_await db::insert_user(tx, user);
      db::Event event = api::new_request_event({.user_id = user.id,
                                                .device_id = "dev-1",
                                                .action = "upload",
                                                .namespace_ = "skins",
                                                .generation = 3,
                                                .bytes = 120},
                                               "127.0.0.1");
      co_await db::insert_event(tx, event);
      if (c.commit) {
        co_await tx.commit();
      } else {
        co_await tx.rollback();
      }
    });
    EXPECT_EQ(count(state, "kr_users"), c.users) << "commit=" << c.commit;
    EXPECT_EQ(count(state, "kr_events"), c.events) << "commit=" << c.commit;
  }
  // An event that cannot be stored takes the change down with it.
  const std::string taken_id = run([&]() -> boost::asio::awaitable<std::string> {
    // Only the committed case left an event, so this is its id.
    co_return (co_await state->pool.fetch_scalar("SELECT id FROM kr_events")).text();
  });
  bool refused = false;
  run([&]() -> boost::asio::awaitable<void> {
    auto tx = co_await state->pool.begin(db::BeginMode::write);
    db::User user = sample_user(support::new_uuid_v4());
    co_await db::insert_user(tx, user);
    db::Event event =
        api::new_event({.user_id = user.id, .device_id = "dev-1", .action = "key-update", .generation = 1});
    // Reusing a stored id makes insert_event fail, and because commit is never reached, the user
    // inserted in the same transaction is dropped too.
    event.id = taken_id;
    try {
      co_await db::insert_event(tx, event);
      co_await tx.commit();
    } catch (const support::Failure&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);
  // Still 1 and 1: neither the new user nor the new event landed.
  EXPECT_EQ(count(state, "kr_users"), 1);
  EXPECT_EQ(count(state, "kr_events"), 1);

  auto row = run([&]() -> boost::asio::awaitable<db::Event> {
    co_return db::event_from_row(co_await state->pool.fetch_one("SELECT * FROM kr_events"));
  });
  EXPECT_EQ(row.action, "upload");
  EXPECT_EQ(row.namespace_, "skins");
  EXPECT_EQ(row.generation, 3);
  EXPECT_EQ(row.bytes, 120);
  // new_request_event keeps the address it was given, while new_event, used for the failed insert,
  // does not.
  EXPECT_EQ(row.source_ip, "127.0.0.1");
  close(state);
}

TEST_P(EventStore, RecordEventStoresOneEventWithoutSourceAddress) {
  auto state = open_state();
  const std::int64_t before = support::now_unix();
  run([&]() -> boost::asio::awaitable<void> {
    api::EventNote changed{.user_id = "u-1", .device_id = "d-1", .action = "settings-update"};
    co_await api::record_event(state, std::move(changed));
    // A note with no user or device: those columns come back empty, as checked below.
    api::EventNote failed{.action = "login", .status = 401, .detail = "登录失败"};
    co_await api::record_event(state, std::move(failed));
  });
  auto rows = run([&]() -> boost::asio::awaitable<std::vector<db::Event>> {
    std::vector<db::Event> out;
    // Ordering by status fixes which row is which; the test expects the note without a status
    // before the 401 one.
    for (const auto& r : co_await state->pool.fetch_all("SELECT * FROM kr_events ORDER BY status"))
      out.push_back(db::event_from_row(r));
    co_return out;
  });
  ASSERT_EQ(rows.size(), 2u);
  // A version-4 UUID: the version nibble is 4 and the variant nibble is one of 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_EQ(rows[0].action, "settings-update");
  EXPECT_EQ(rows[0].user_id, "u-1");
  EXPECT_EQ(rows[0].device_id, "d-1");
  EXPECT_EQ(rows[1].status, 401);
  EXPECT_EQ(rows[1].detail, "登录失败");
  EXPECT_EQ(rows[1].user_id, "");
  EXPECT_NE(rows[0].id, rows[1].id);
  for (const auto& e : rows) {
    EXPECT_TRUE(std::regex_match(e.id, uuid)) << e.id;
    EXPECT_EQ(e.source_ip, "");
    // The stored time lies between the moment before the calls and the check itself.
    EXPECT_GE(e.at, before);
    EXPECT_LE(e.at, support::now_unix());
  }
  close(state);
}

// A store that cannot reach its database answers the generic 500 and leaves the failure text in
// the log only.
TEST_P(EventStore, RecordEventOnAClosedPoolIsTheGeneric500) {
  // Fetched first so the logger is already installed when the failing call writes its line.
  auto* logger = capturing_logger();
  auto state = open_state();
  // The pool is closed before record_event is called, so the store cannot reach its database.
  close(state);
  std::optional<api::ApiError> error;
  run([&]() -> boost::asio::awaitable<void> {
    try {
      api::EventNote imported{.user_id = "u-1", .device_id = "d-1", .action = "tls-import"};
      co_await api::record_event(state, std::move(imported));
    } catch (const api::ApiError& e) {
      error = e;
    }
  });
  ASSERT_TRUE(error) << "record_event succeeded on a closed pool";
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->message, "服务内部错误，请查看服务日志");
  // A failure of this kind carries no generation.
  EXPECT_FALSE(error->generation);
  if (!logger) GTEST_SKIP() << "another logger is installed in this test program; log line not checked";
  bool found = false;
  for (const auto& line : logger->lines()) {
    if (line.message == "request failed" && line.target == support::log_target::api) {
      found = true;
      EXPECT_FALSE(line.error.empty());
      // The log keeps the underlying failure text, not the generic message sent to the client.
      EXPECT_EQ(line.error.find("服务内部错误"), std::string::npos) << line.error;
    }
  }
  EXPECT_TRUE(found) << "no \"request failed\" line";
}

// Instantiates the parameterized EventStore tests over the engines that db_engines.hpp provides.
KORVEL_BOTH_ENGINES(EventStore);

TEST(RequestEvent, SourceAddressIsCleanedAndCut) {
  struct Case {
    std::string address, stored;
  };
  const Case cases[] = {
      {"::1", "::1"},
      {"local", "local"},
      {" 10.0.0.1\x01 ", "10.0.0.1"},
      {std::string(80, 'a'), std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    auto e = api::new_request_event(
        {.user_id = "u", .device_id = "d", .action = "download", .namespace_ = "config", .generation = 1, .bytes = 2},
        c.address);
    EXPECT_EQ(e.source_ip, c.stored) << c.address;
    // new_event takes no address, so its source_ip is always empty.
    EXPECT_EQ(api::new_event({.user_id = "u",
                              .device_id = "d",
                              .action = "download",
                              .namespace_ = "config",
                              .generation = 1,
                              .bytes = 2})
                  .source_ip,
              "");
  }
}

}  // namespace
