// Backup jobs: whatever way a job ends, its outcome is stored, "running" is cleared, the lock is
// free again and the audit event tells the result; the wait for no job holds until the last
// one has let go.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/service.hpp"
#include "db/db.hpp"
#include "db/events.hpp"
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

asio::awaitable<void> pause(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

std::filesystem::path named(const std::filesystem::path& dir, char last) {
  return dir / "backups" / (std::string("krsync-00000000-0000-4000-8000-00000000000") + last + ".jsonl.gz");
}

class BackupJobs : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pool_ = run([this]() -> asio::awaitable<db::DbPool> {
      co_return co_await db::open_database(db().data_dir(), db().config());
    });
    config_ = std::make_unique<support::RwProtected<config::Config>>(db().config());
    service_ = std::make_shared<BackupService>(pool_, *config_, db().data_dir());
  }
  void TearDown() override {
    service_.reset();
    if (pool_) run([this]() -> asio::awaitable<void> { co_await pool_.close(); });
    EngineTest::TearDown();
  }

  // Starts one job with `writer`; the io_context runs until the job has ended.
  bool start(BackupWriter writer) {
    return run([&]() -> asio::awaitable<bool> { co_return co_await service_->start_with(service_, writer); });
  }

  BackupStatus status() {
    return run([&]() -> asio::awaitable<BackupStatus> { co_return co_await service_->status(); });
  }

  // The "backup" audit events, as status and detail, in no particular order.
  std::multiset<Event> events() {
    return run([&]() -> asio::awaitable<std::multiset<Event>> {
      std::multiset<Event> out;
      std::vector<db::Row> rows = co_await pool_.fetch_all("SELECT * FROM kr_events WHERE action='backup'");
      for (auto& row : rows) {
        auto e = db::event_from_row(std::move(row));
        EXPECT_EQ(e.user_id, "");
        EXPECT_EQ(e.device_id, "");
        EXPECT_EQ(e.namespace_, "");
        EXPECT_EQ(e.generation, 0);
        EXPECT_EQ(e.bytes, 0);
        EXPECT_EQ(e.source_ip, "");
        out.emplace(e.status, e.detail);
      }
      co_return out;
    });
  }

  db::DbPool pool_;
  std::unique_ptr<support::RwProtected<config::Config>> config_;
  std::shared_ptr<BackupService> service_;
};

TEST(BackupStatusJson, EachStateHasItsShape) {
  using Phase = BackupStatus::Phase;
  const struct {
    BackupStatus status;
    const char* json;
  } cases[] = {
      {{}, R"({"running":false})"},
      {{.phase = Phase::running, .started = 1700000000}, R"({"running":true,"started":1700000000})"},
      {{.phase = Phase::succeeded, .finished = 1700000100, .file = "krsync-a.jsonl.gz"},
       R"({"file":"krsync-a.jsonl.gz","finished":1700000100,"running":false,"success":true})"},
      {{.phase = Phase::failed, .finished = 1700000200},
       R"({"error":"备份失败，请查看服务日志","finished":1700000200,"running":false,"success":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_json(c.status).dump(), c.json);
}

TEST_P(BackupJobs, EveryFailureOfTheWriterEndsAsAStoredFailure) {
  FailureLines* log = failure_lines();
  EXPECT_EQ(status(), BackupStatus{});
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
    const BackupStatus s = status();
    EXPECT_EQ(s.phase, BackupStatus::Phase::failed) << c.what << ": " << status_json(s).dump();
    EXPECT_GT(s.finished, 0) << c.what;
    expected.emplace(500, "备份失败");
    EXPECT_EQ(events(), expected) << c.what;
    if (log) {
      EXPECT_EQ(log->take(), std::vector<std::string>{c.logged}) << c.what;
    }
    // Nothing runs or waits: the wait for no job holds at once.
    auto idle = run([&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await service_->idle()); });
    EXPECT_TRUE(idle) << c.what;
  }

  // And a job that succeeds after all those failures publishes its file.
  BackupWriter good = [](std::filesystem::path dir, config::Config) -> asio::awaitable<std::filesystem::path> {
    co_return named(dir, '0');
  };
  ASSERT_TRUE(start(good));
  const BackupStatus s = status();
  EXPECT_EQ(s.phase, BackupStatus::Phase::succeeded);
  EXPECT_EQ(s.file, "krsync-00000000-0000-4000-8000-000000000000.jsonl.gz");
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
      co_return named(dir, '1');
    };
    EXPECT_TRUE(co_await service_->start_with(service_, slow));
    EXPECT_FALSE(co_await service_->start_with(service_, slow));
    const BackupStatus running = co_await service_->status();
    EXPECT_EQ(running.phase, BackupStatus::Phase::running);
    EXPECT_GT(running.started, 0);
    release.set();
    // Once the first job has let go of the lock, the next one may start.
    { auto guard = co_await service_->idle(); }
    EXPECT_TRUE(co_await service_->start_with(service_, slow));
  });
  EXPECT_EQ(status().phase, BackupStatus::Phase::succeeded);
}

// The wait for no job outlasts a job that was started but has not reached its lock, and the
// audit event a job records after publishing its outcome; while its guard is held, a job
// started meanwhile does not begin.
TEST_P(BackupJobs, IdleWaitsForEveryJobToLetGo) {
  support::AsyncNotice release;
  std::atomic<int> writes{0};
  run([&]() -> asio::awaitable<void> {
    BackupWriter slow = [&](std::filesystem::path dir, config::Config) -> asio::awaitable<std::filesystem::path> {
      ++writes;
      co_await release.wait();
      co_return named(dir, '2');
    };
    EXPECT_TRUE(co_await service_->start_with(service_, slow));
    std::atomic<bool> idle{false};
    auto waiter = [&]() -> asio::awaitable<void> {
      auto guard = co_await service_->idle();
      // The job that ran is over, event included.
      EXPECT_EQ((co_await service_->status()).phase, BackupStatus::Phase::succeeded);
      const db::Value stored = co_await pool_.fetch_scalar("SELECT COUNT(*) FROM kr_events WHERE action='backup'");
      EXPECT_EQ(stored.int64(), 1);
      idle = true;
      // Held: a job started now waits for the guard before its writer runs.
      EXPECT_TRUE(co_await service_->start_with(service_, slow));
      co_await pause(100);
      EXPECT_EQ(writes.load(), 1);
    };
    asio::co_spawn(co_await asio::this_coro::executor, waiter(), asio::detached);
    co_await pause(100);
    EXPECT_FALSE(idle.load()) << "the wait ended while a job was running";
    release.set();
    for (int i = 0; i < 500 && writes.load() < 2; ++i) co_await pause(10);
    EXPECT_TRUE(idle.load());
    EXPECT_EQ(writes.load(), 2) << "the second job begins once the guard is gone";
  });
  EXPECT_EQ(events(), (std::multiset<Event>{{200, ""}, {200, ""}}));
}

KORVEL_BOTH_ENGINES(BackupJobs);

}  // namespace
}  // namespace korvel::backup
