// The maintenance loop: one pass a minute, on a fixed schedule that catches up after a slow pass.
#include "maintenance/maintenance_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

#include "db/db.hpp"
#include "maintenance/backup_schedule.hpp"
#include "maintenance/database_file.hpp"
#include "maintenance/retention.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"
#include "support/test_hooks.hpp"

namespace korvel::maintenance {

namespace asio = boost::asio;

struct MaintenanceTask::Control {
  explicit Control(asio::any_io_executor ex) : timer(ex) {}
  std::atomic<bool> aborted{false};
  asio::steady_timer timer;
  support::AsyncNotice done;
};

namespace {

using Control = MaintenanceTask::Control;

// Test builds let the suites shorten the pass interval and the spacing of scheduled attempts.
std::chrono::milliseconds pass_interval() {
  return support::test_hooks::duration("KORVEL_TEST_MAINTENANCE_MS", std::chrono::seconds(60));
}

std::int64_t attempt_spacing() { return support::test_hooks::number("KORVEL_TEST_BACKUP_SPACING_S", 3600LL); }

std::optional<std::int64_t> newest_backup(const backup::BackupService& backups) {
  try {
    const auto entries = backups.list();
    if (entries.empty()) return std::nullopt;
    return entries.front().created;
  } catch (const support::Failure&) {
    return std::nullopt;  // an unreadable directory counts as no backup
  }
}

asio::awaitable<void> maintenance_loop(std::shared_ptr<Control> control, MaintenanceScope scope,
                                       std::shared_ptr<const DatabaseFileWatch> database_file) {
  const auto interval = pass_interval();
  const std::int64_t spacing = attempt_spacing();
  std::int64_t last_attempt = 0;
  auto due = std::chrono::steady_clock::now();
  while (true) {
    control->timer.expires_at(due);
    co_await control->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (control->aborted) co_return;
    due += interval;
    if (database_file) report_database_file(*database_file);

    const config::Config config = co_await scope.config->copy();
    if (control->aborted) co_return;
    const std::int64_t now = support::now_unix();
    const std::optional<std::int64_t> newest = newest_backup(*scope.backups);
    if (backup_due(config, now, newest, last_attempt, spacing)) {
      // The attempt counts even when a running backup turns it away.
      last_attempt = now;
      co_await scope.backups->start(scope.owner);
      if (control->aborted) co_return;
    }
    co_await retain_events(scope.pool, now - config.audit_days * 86400);
    if (control->aborted) co_return;
    co_await retain_sessions(scope.pool, now);
    if (control->aborted) co_return;
  }
}

}  // namespace

void MaintenanceTask::abort() {
  control_->aborted = true;
  asio::post(control_->timer.get_executor(), [c = control_] { c->timer.cancel(); });
}

asio::awaitable<void> MaintenanceTask::ended() { co_await control_->done.wait(); }

MaintenanceTask spawn_maintenance_loop(asio::any_io_executor executor, MaintenanceScope scope) {
  auto control = std::make_shared<Control>(executor);
  // Taken now, right after the service opened it: the file at the path is the one it has open.
  std::shared_ptr<const DatabaseFileWatch> database_file;
  if (scope.pool.kind() == db::Kind::sqlite) {
    database_file = std::make_shared<const DatabaseFileWatch>(db::sqlite_file(scope.data_dir));
  }
  auto loop = maintenance_loop(control, std::move(scope), std::move(database_file));
  asio::co_spawn(executor, std::move(loop), [control](std::exception_ptr error) {
    if (error) {
      const std::string text = support::exception_text(error);
      support::log_error(support::log_target::backup, "maintenance loop ended", {{"error", text}});
    }
    control->done.set();
  });
  return MaintenanceTask(std::move(control));
}

}  // namespace korvel::maintenance
