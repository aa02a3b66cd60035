// One backup job: backup_lock for its whole run, the writer, the published outcome, the audit
// event.
#include "backup/jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/api_error.hpp"
#include "api/events.hpp"
#include "backup/backup_files.hpp"
#include "backup/utf8_text.hpp"
#include "backup/writer.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::backup {
namespace {

namespace asio = boost::asio;

void log_backup_failure(const std::exception_ptr& error) {
  const std::string text = support::exception_text(error);
  support::log_error(support::log_target::backup, "backup failed", {{"error", text}});
}

nlohmann::json failed_shape() {
  return {{"error", "备份失败，请查看服务日志"}, {"finished", support::now_unix()}, {"running", false}, {"success", false}};
}

nlohmann::json idle_shape() { return {{"running", false}}; }

nlohmann::json outcome_shape(const std::optional<std::string>& file) {
  if (!file) return failed_shape();
  return {{"file", *file}, {"finished", support::now_unix()}, {"running", false}, {"success", true}};
}

// Test builds can hold a new job back before it takes backup_lock, to show the service's stop
// waiting for a job that the maintenance loop spawned just before it was aborted.
asio::awaitable<void> test_pause_before_lock() {
#ifdef KORVEL_TEST_HOOKS
  if (const char* ms = std::getenv("KORVEL_TEST_JOB_LOCK_DELAY_MS")) {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(std::atoll(ms)));
    co_await pause.async_wait(asio::use_awaitable);
  }
#endif
  co_return;
}

asio::awaitable<void> store_state(api::AppState& state, nlohmann::json shape) {
  auto current = co_await state.backup_state.write();
  *current = std::move(shape);
}

// Every way out of the job stores an outcome: a "running" left behind would turn every later
// start away, and keep the service's stop waiting, for good.
asio::awaitable<void> backup_task(api::StateHandle state, BackupWriter writer) {
  support::AsyncMutex::Guard guard;
  std::optional<std::string> file;
  try {
    co_await test_pause_before_lock();
    guard = co_await state->backup_lock.lock();
    const config::Config config = co_await state->config.copy();
    auto writing = writer(state->data_dir, config);
    const std::filesystem::path path = co_await std::move(writing);
    file = lossy_utf8(path.filename().native());
  } catch (...) {
    file.reset();
    log_backup_failure(std::current_exception());
  }
  bool stored = false;
  try {
    nlohmann::json outcome = outcome_shape(file);
    co_await store_state(*state, std::move(outcome));
    stored = true;
  } catch (...) {
    log_backup_failure(std::current_exception());
  }
  if (!stored) {
    // Whatever the job did, it is over: the plainest shape, so that the state stops saying running.
    nlohmann::json idle = idle_shape();
    co_await store_state(*state, std::move(idle));
  }
  try {
    co_await api::record_event(state, "", "", "backup", "", file ? 200 : 500, 0, 0, file ? "" : "备份失败");
  } catch (const api::ApiError&) {
    // record_event has logged "request failed"; the job's outcome stands.
  } catch (...) {
    log_backup_failure(std::current_exception());
  }
  guard.unlock();
}

}  // namespace

bool backup_running(const nlohmann::json& backup_state) {
  const auto it = backup_state.find("running");
  return it != backup_state.end() && it->is_boolean() && it->get<bool>();
}

boost::asio::awaitable<bool> start_backup_with(api::StateHandle state, BackupWriter writer) {
  {
    auto current = co_await state->backup_state.write();
    if (backup_running(*current)) co_return false;
    *current = nlohmann::json{{"running", true}, {"started", support::now_unix()}};
  }
  const auto executor = co_await asio::this_coro::executor;
  // The job stores its own failures; what could still escape it is logged, never dropped.
  asio::co_spawn(executor, backup_task(std::move(state), std::move(writer)), [](std::exception_ptr error) {
    if (error) log_backup_failure(error);
  });
  co_return true;
}

boost::asio::awaitable<bool> start_backup(api::StateHandle state) {
  BackupWriter writer = [](std::filesystem::path data_dir, config::Config config) {
    return write_backup(std::move(data_dir), std::move(config));
  };
  co_return co_await start_backup_with(std::move(state), std::move(writer));
}

void install_backup_hooks(api::AppState& state) {
  state.backup_hooks.start = [](api::StateHandle s) { return start_backup(std::move(s)); };
  state.backup_hooks.list = [](const std::filesystem::path& data_dir) { return backups_json(list_backups(data_dir)); };
}

}  // namespace korvel::backup
