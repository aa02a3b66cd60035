// One backup job: the job lock for its whole run, the writer, the published outcome, the audit
// event.
#include "backup/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "backup/backup_files.hpp"
#include "backup/utf8_text.hpp"
#include "backup/writer.hpp"
#include "db/events.hpp"
#include "support/blocking.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"
#include "support/random.hpp"
#include "support/test_hooks.hpp"

namespace korvel::backup {
namespace {

namespace asio = boost::asio;

void log_backup_failure(const std::exception_ptr& error) {
  const std::string text = support::exception_text(error);
  support::log_error(support::log_target::backup, "backup failed", {{"error", text}});
}

// Test builds can hold a new job back before it takes its lock, to show the service's stop
// waiting for a job that the maintenance loop spawned just before it was aborted.
asio::awaitable<void> test_pause_before_lock() {
  const auto delay = support::test_hooks::duration("KORVEL_TEST_JOB_LOCK_DELAY_MS", std::chrono::milliseconds(0));
  if (delay > std::chrono::milliseconds(0)) {
    asio::steady_timer pause(co_await asio::this_coro::executor, delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// What backups killed half-way left under their temporary names. This job holds the lock, so no
// other job of the service writes; a backup command of another process holds its file's lock.
// A failure here is the operator's to see, and the backup goes on.
asio::awaitable<void> clear_abandoned_files(const std::filesystem::path& data_dir) {
  std::optional<support::Failure> failure;
  try {
    auto clear = [data_dir] { return remove_abandoned_partials(data_dir); };
    co_await support::run_blocking(std::move(clear));
  } catch (const support::Failure& f) {
    failure = f;
  }
  if (failure) {
    support::log_warn(support::log_target::backup, "partial backup cleanup failed", {{"error", failure->message()}});
  }
}

BackupStatus outcome_of(const std::optional<std::string>& file) {
  if (!file) return BackupStatus{.phase = BackupStatus::Phase::failed, .finished = support::now_unix()};
  return BackupStatus{.phase = BackupStatus::Phase::succeeded, .finished = support::now_unix(), .file = *file};
}

db::Event backup_event(bool succeeded) {
  return db::Event{
      .id = support::new_uuid_v4(),
      .at = support::now_unix(),
      .action = "backup",
      .status = succeeded ? 200 : 500,
      .detail = succeeded ? "" : "备份失败",
  };
}

// The audit event in a transaction of its own. A database failure is reported as the API's
// event recorder reports it, and the job's outcome stands.
asio::awaitable<void> record_backup_event(db::DbPool& pool, bool succeeded) {
  std::optional<support::Failure> failure;
  try {
    auto tx = co_await pool.begin();
    const db::Event event = backup_event(succeeded);
    co_await db::insert_event(tx, event);
    co_await tx.commit();
  } catch (const support::Failure& f) {
    failure = f;
  }
  if (failure) support::log_error(support::log_target::api, "request failed", {{"error", failure->message()}});
}

}  // namespace

nlohmann::json status_json(const BackupStatus& status) {
  using Phase = BackupStatus::Phase;
  switch (status.phase) {
    case Phase::running:
      return {{"running", true}, {"started", status.started}};
    case Phase::succeeded:
      return {{"file", status.file}, {"finished", status.finished}, {"running", false}, {"success", true}};
    case Phase::failed:
      return {
          {"error", "备份失败，请查看服务日志"}, {"finished", status.finished}, {"running", false}, {"success", false}};
    case Phase::idle:
      break;
  }
  return {{"running", false}};
}

BackupService::BackupService(db::DbPool pool, support::RwProtected<config::Config>& config,
                             std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), pool_(std::move(pool)), config_(config), published_(Published{}) {}

std::vector<BackupEntry> BackupService::list() const { return list_backups(data_dir_); }

asio::awaitable<BackupStatus> BackupService::status() {
  auto current = co_await published_.read();
  co_return current->status;
}

asio::awaitable<bool> BackupService::start(std::shared_ptr<const void> owner) {
  BackupWriter writer = [](std::filesystem::path data_dir, config::Config config) {
    return write_backup(std::move(data_dir), std::move(config));
  };
  co_return co_await start_with(std::move(owner), std::move(writer));
}

asio::awaitable<bool> BackupService::start_with(std::shared_ptr<const void> owner, BackupWriter writer) {
  auto ended = std::make_shared<support::AsyncNotice>();
  {
    auto current = co_await published_.write();
    if (current->status.running()) co_return false;
    current->status = BackupStatus{.phase = BackupStatus::Phase::running, .started = support::now_unix()};
    current->job_ended = ended;
  }
  const auto executor = co_await asio::this_coro::executor;
  // The job stores its own failures; what could still escape it is logged, never dropped.
  asio::co_spawn(executor, run_job(std::move(owner), std::move(writer), ended), [ended](std::exception_ptr error) {
    if (error) log_backup_failure(error);
    ended->set();
  });
  co_return true;
}

asio::awaitable<void> BackupService::publish(BackupStatus status) {
  auto current = co_await published_.write();
  current->status = std::move(status);
}

// Every way out of the job stores an outcome: a "running" left behind would turn every later
// start away, and keep the service's stop waiting, for good. `owner` only lives in the frame,
// keeping the service alive until the job ends.
asio::awaitable<void> BackupService::run_job([[maybe_unused]] std::shared_ptr<const void> owner, BackupWriter writer,
                                             std::shared_ptr<support::AsyncNotice> ended) {
  support::AsyncMutex::Guard guard;
  std::optional<std::string> file;
  try {
    co_await test_pause_before_lock();
    guard = co_await job_lock_.lock();
    const config::Config config = co_await config_.copy();
    co_await clear_abandoned_files(data_dir_);
    auto writing = writer(data_dir_, config);
    const std::filesystem::path path = co_await std::move(writing);
    file = lossy_utf8(path.filename().native());
  } catch (...) {
    file.reset();
    log_backup_failure(std::current_exception());
  }
  bool stored = false;
  try {
    BackupStatus outcome = outcome_of(file);
    co_await publish(std::move(outcome));
    stored = true;
  } catch (...) {
    log_backup_failure(std::current_exception());
  }
  if (!stored) {
    // Whatever the job did, it is over: the plainest state, so that it stops saying running.
    co_await publish(BackupStatus{});
  }
  try {
    co_await record_backup_event(pool_, file.has_value());
  } catch (...) {
    log_backup_failure(std::current_exception());
  }
  guard.unlock();
  ended->set();
}

asio::awaitable<support::AsyncMutex::Guard> BackupService::idle() {
  while (true) {
    std::shared_ptr<support::AsyncNotice> pending;
    {
      auto current = co_await published_.read();
      if (current->status.running()) pending = current->job_ended;
    }
    if (!pending) {
      // A job that has published its outcome may still be recording its event: the lock waits
      // for it. A job started meanwhile shows as running, and then it is waited for in turn.
      support::AsyncMutex::Guard guard = co_await job_lock_.lock();
      {
        auto current = co_await published_.read();
        if (!current->status.running()) co_return guard;
        pending = current->job_ended;
      }
      guard.unlock();
    }
    co_await pending->wait();
  }
}

}  // namespace korvel::backup
