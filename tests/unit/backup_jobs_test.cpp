// Backup jobs: whatever way a job ends, its outcome is stored, "running" is cleared, the lock is
// free again and the audit event tells the result.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "backup/jobs.hpp"
#include "db/db.hpp"
#include "db_engines.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::backup {
namespace {

namespace asio = boost::asio;
using db::testing::EngineTest;
using db::testing::run;

// Keeps the "backup failed" lines with their error texts.
class FailureLines : public support::Logger {
 public:
  bool enabled(support::LogLevel, std::string_view) const noexcept override { return true; }
  void write(support::LogLevel, std::string_view, std::string_view message,
             std::span<const support::LogField> fields) noexcept override {
    if (message != "backup failed") return;
    std::string error;
    for (const auto& f : fields) {
      if (f.name != "error") continue;
      if (auto* text = std::get_if<std::string_view>(&f.value.get())) error = std::string(*text);
    }
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(error));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(errors_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

FailureLines* failure_lines() {
  static FailureLines logger;
  static const bool installed = support::install_logger(&logger);
  return installed ? &logger : nullptr;
}

using Event = std::pair<std::int64_t, std::string>;

class BackupJobs : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state_ = run([this]() -> asio::awaitable<api::StateHandle> {
      auto pool = co_await db::open_database(db().data_dir(), db().config());
      co_return api::build_state(pool, db().config(), db().data_dir());
    });
  }
  void TearDown() override {
    if (state_) run([this]() -> asio::awaitable<void> { co_await state_->pool.close(); });
    state_.reset();
    EngineTest::TearDown();
  }

  // Starts one job with `writer`; the io_context runs until the job has ended.
  bool start(BackupWriter writer) {
    return run([&]() -> asio::awaitable<bool> { co_return co_await start_backup_with(state_, writer); });
  }

  nlohmann::json backup_state() {
    return run([&]() -> asio::awaitable<nlohmann::json> { co_return co_await state_->backup_state.copy(); });
  }

  // The "backup" audit events, as status and detail, in no particular order.
  std::multiset<Event> events() {
    return run([&]() -> asio::awaitable<std::multiset<Event>> {
      std::multiset<Event> out;
      std::vector<db::Row> rows = co_await state_->pool.fetch_all("SELECT * FROM kr_events WHERE action='backup'");
      for (auto& row : rows) {
        auto e = db::event_from_row(std::move(row));
        EXPECT_EQ(e.user_id, "");
        EXPECT_EQ(e.generation, 0);
        EXPECT_EQ(e.bytes, 0);
        out.emplace(e.status, e.detail);
      }
      co_return out;
    });
  }

  api::StateHandle state_;
};

TEST_P(BackupJobs, EveryFailureOfTheWriterEndsAsAStoredFailure) {
  FailureLines* log = failure_lines();
  struct Case {
    const char* what;
    std::function<void()> fail;
    const char* logged;
  };
  const Case cases[] = {
      {"Failure", [] { throw support::Failure("磁盘已满"); }, "磁盘已满"},
      {"standard exception", [] { throw std::runtime_error("broken stream"); }, "broken stream"},
      {"anything else", [] { throw 7; }, "unknown exception"},
  };
  std::multiset<Event> expected;
  for (const auto& c : cases) {
    if (log) log->take();
    BackupWriter writer = [&c](std::filesystem::path, config::Config) -> asio::awaitable<std::filesystem::path> {
      c.fail();
      co_return std::filesystem::path();
    };
    ASSERT_TRUE(start(writer)) << c.what;
    const nlohmann::json s = backup_state();
    EXPECT_EQ(s.value("running", true), false) << c.what << ": " << s.dump();
    EXPECT_EQ(s.value("success", true), false) << c.what;
    EXPECT_EQ(s.value("error", ""), "备份失败，请查看服务日志") << c.what;
    EXPECT_TRUE(s.contains("finished")) << c.what;
    expected.emplace(500, "备份失败");
    EXPECT_EQ(events(), expected) << c.what;
    if (log) {
      EXPECT_EQ(log->take(), std::vector<std::string>{c.logged}) << c.what;
    }
    // The lock is free and a new job may start at once.
    auto free = run([&]() -> asio::awaitable<bool> { co_return state_->backup_lock.try_lock().has_value(); });
    EXPECT_TRUE(free) << c.what;
  }

  // And a job that succeeds after all those failures publishes its file.
  BackupWriter good = [](std::filesystem::path dir, config::Config) -> asio::awaitable<std::filesystem::path> {
    co_return dir / "backups" / "krsync-00000000-0000-4000-8000-000000000000.jsonl.gz";
  };
  ASSERT_TRUE(start(good));
  const nlohmann::json s = backup_state();
  EXPECT_EQ(s.value("file", ""), "krsync-00000000-0000-4000-8000-000000000000.jsonl.gz") << s.dump();
  EXPECT_EQ(s.value("running", true), false);
  EXPECT_EQ(s.value("success", false), true);
  expected.emplace(200, "");
  EXPECT_EQ(events(), expected);
}

// A job that is still running turns a second start away, and only that one.
TEST_P(BackupJobs, OneJobAtATime) {
  support::AsyncNotice release;  // outlives every job: run() returns once they have all ended
  run([&]() -> asio::awaitable<void> {
    BackupWriter slow = [&release](std::filesystem::path dir,
                                   config::Config) -> asio::awaitable<std::filesystem::path> {
      co_await release.wait();
      co_return dir / "backups" / "krsync-00000000-0000-4000-8000-000000000001.jsonl.gz";
    };
    EXPECT_TRUE(co_await start_backup_with(state_, slow));
    EXPECT_FALSE(co_await start_backup_with(state_, slow));
    release.set();
    // Once the first job has let go of the lock, the next one may start.
    for (int i = 0; i < 500 && backup_running(co_await state_->backup_state.copy()); ++i) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    { auto guard = co_await state_->backup_lock.lock(); }
    EXPECT_TRUE(co_await start_backup_with(state_, slow));
  });
  EXPECT_EQ(backup_state().value("success", false), true);
}

KORVEL_BOTH_ENGINES(BackupJobs);

}  // namespace
}  // namespace korvel::backup
