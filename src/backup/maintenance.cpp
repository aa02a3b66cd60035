// The maintenance loop: one pass a minute, on a fixed schedule that catches up after a slow pass.
#include "backup/maintenance.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "backup/backup_files.hpp"
#include "backup/jobs.hpp"
#include "db/events.hpp"
#include "db/sessions.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::backup {

namespace asio = boost::asio;

// Shared by the loop, its completion handler and the MaintenanceTask handle through a shared_ptr,
// so it outlives whichever of them ends last.
struct MaintenanceTask::Control {
  explicit Control(asio::any_io_executor ex) : timer(ex) {}
  // Atomic because abort() may set it from a thread other than the loop's; the loop checks it
  // after each of its waits.
  std::atomic<bool> aborted{false};
  asio::steady_timer timer;
  // Set by the co_spawn completion handler, which runs whether the loop returned or threw, so
  // ended() always completes.
  support::AsyncNotice done;
};

namespace {

using Control = MaintenanceTask::Control;

// Test builds let the suites shorten the pass interval and the spacing of scheduled attempts.
std::chrono::milliseconds pass_interval() {
#ifdef KORVEL_TEST_HOOKS
  // Only in test builds; the value is read once, when the loop starts.
  if (const char* ms = std::getenv("KORVEL_TEST_MAINTENANCE_MS")) return std::chrono::milliseconds(std::atoll(ms));
#endif
  return std::chrono::seconds(60);
}

// Seconds between scheduled attempts, compared with differences of support::now_unix() values.
std::int64_t attempt_spacing() {
#ifdef KORVEL_TEST_HOOKS
  if (const char* s = std::getenv("KORVEL_TEST_BACKUP_SPACING_S")) return std::atoll(s);
#endif
  return 3600;
}

// Gives the creation time of the first entry list_backups returns, or nullopt when there is none
// or the listing throws a support::Failure.
std::optional<std::int64_t> newest_backup(const std::filesystem::path& data_dir) {
  try {
    const auto entries = list_backups(data_dir);
    if (entries.empty()) return std::nullopt;
    return entries.front().created;
  } catch (const support::Failure&) {
    return std::nullopt;  // an unreadable directory counts as no backup
  }
}

// Retention statements: a failure is a warning and the pass goes on.
asio::awaitable<void> retain_events(db::DbPool& pool, std::int64_t before) {
  try {
    co_await db::delete_events_before(pool, before);
  } catch (const support::Failure& f) {
    support::log_warn(support::log_target::backup, "audit retention failed", {{"error", f.message()}});
  }
}

asio::awaitable<void> retain_sessions(db::DbPool& pool, std::int64_t now) {
  try {
    co_await db::delete_expired_sessions(pool, now);
  } catch (const support::Failure& f) {
    support::log_warn(support::log_target::backup, "session retention failed", {{"error", f.message()}});
  }
}

// One pass waits for its tick, may start a backup, then runs audit and session retention. After
// each co_await it checks aborted, so an abort during the pass ends the loop before its next step.
asio::awaitable<void> maintenance_loop(std::shared_ptr<Control> control, api::StateHandle state) {
  const auto interval = pass_interval();
  const std::int64_t spacing = attempt_spacing();
  // Zero makes the first spacing check pass, because now_unix() values are far larger than any
  // spacing.
  std::int64_t last_attempt = 0;
  // Starting at now makes the first pass run at once. Advancing due by a fixed interval, rather
  // than from the pass's end, keeps the schedule: after a 90 s pass with a 60 s interval, due is
  // already past and the next pass starts without waiting.
  auto due = std::chrono::steady_clock::now();
  while (true) {
    control->timer.expires_at(due);
    // as_tuple turns the cancel from abort() into a returned error_code instead of an exception,
    // so cancellation reaches the aborted check and is not logged as a failure.
    co_await control->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (control->aborted) co_return;
    due += interval;

    const config::Config config = co_await state->config.copy();
    if (control->aborted) co_return;
    const std::int64_t now = support::now_unix();
    const std::optional<std::int64_t> newest = newest_backup(state->data_dir);
    const std::int64_t hours = static_cast<std::int64_t>(config.backup_hours);
    // A backup starts only when it is enabled, the newest backup is at least backup_hours old and
    // the last attempt is at least spacing seconds back. With backup_hours 24, a backup made 90000
    // s ago qualifies, since 90000 >= 86400, but one made 80000 s ago does not.
    if (config.backup_enabled && (!newest || now - *newest >= hours * 3600) && now - last_attempt >= spacing) {
      // The attempt counts even when a running backup turns it away.
      last_attempt = now;
      co_await start_backup(state);
      if (control->aborted) co_return;
    }
    // Events older than audit_days are removed; with audit_days 30 the cutoff is now minus 2592000
    // s.
    co_await retain_events(state->pool, now - config.audit_days * 86400);
    if (control->aborted) co_return;
    co_await retain_sessions(state->pool, now);
    if (control->aborted) co_return;
  }
}

}  // namespace

void MaintenanceTask::abort() {
  control_->aborted = true;
  // The flag is set before the cancel is posted, so a wait that ends for any reason sees aborted.
  // The cancel is posted because the timer is only touched on its own executor.
  asio::post(control_->timer.get_executor(), [c = control_] { c->timer.cancel(); });
}

asio::awaitable<void> MaintenanceTask::ended() { co_await control_->done.wait(); }

MaintenanceTask spawn_maintenance_loop(asio::any_io_executor executor, api::StateHandle state) {
  auto control = std::make_shared<Control>(executor);
  // The handler captures control, which keeps done alive until it is set.
  asio::co_spawn(executor, maintenance_loop(control, std::move(state)), [control](std::exception_ptr error) {
    if (error) {
      const std::string text = support::exception_text(error);
      support::log_error(support::log_target::backup, "maintenance loop ended", {{"error", text}});
    }
    control->done.set();
  });
  return MaintenanceTask(std::move(control));
}

}  // namespace korvel::backup
