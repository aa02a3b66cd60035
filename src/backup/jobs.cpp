// One backup job: backup_lock for its whole run, the writer, the published outcome, the audit
// event.
#include "backup/jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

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

boost::asio::awaitable<void> backup_task(api::StateHandle state) {
  auto guard = co_await state->backup_lock.lock();
  const config::Config config = co_await state->config.copy();
  std::optional<std::string> file;
  try {
    const std::filesystem::path path = co_await write_backup(state->data_dir, config);
    file = lossy_utf8(path.filename().native());
  } catch (const std::exception& e) {
    support::log_error(support::log_target::backup, "backup failed", {{"error", std::string_view(e.what())}});
  }
  nlohmann::json outcome = file ? nlohmann::json{{"file", *file}, {"finished", support::now_unix()},
                                                 {"running", false}, {"success", true}}
                                : nlohmann::json{{"error", "备份失败，请查看服务日志"},
                                                 {"finished", support::now_unix()},
                                                 {"running", false},
                                                 {"success", false}};
  {
    auto current = co_await state->backup_state.write();
    *current = std::move(outcome);
  }
  try {
    co_await api::record_event(state, "", "", "backup", "", file ? 200 : 500, 0, 0, file ? "" : "备份失败");
  } catch (const api::ApiError&) {
    // record_event has logged "request failed"; the job's outcome stands.
  }
  guard.unlock();
}

}  // namespace

bool backup_running(const nlohmann::json& backup_state) {
  const auto it = backup_state.find("running");
  return it != backup_state.end() && it->is_boolean() && it->get<bool>();
}

boost::asio::awaitable<bool> start_backup(api::StateHandle state) {
  {
    auto current = co_await state->backup_state.write();
    if (backup_running(*current)) co_return false;
    *current = nlohmann::json{{"running", true}, {"started", support::now_unix()}};
  }
  const auto executor = co_await asio::this_coro::executor;
  // Whatever escapes the job (a lock or state wait that fails) is logged, never dropped silently.
  asio::co_spawn(executor, backup_task(std::move(state)), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      support::log_error(support::log_target::backup, "backup failed", {{"error", std::string_view(e.what())}});
    } catch (...) {
      support::log_error(support::log_target::backup, "backup failed", {{"error", "unknown exception"}});
    }
  });
  co_return true;
}

void install_backup_hooks(api::AppState& state) {
  state.backup_hooks.start = [](api::StateHandle s) { return start_backup(std::move(s)); };
  state.backup_hooks.list = [](const std::filesystem::path& data_dir) { return backups_json(list_backups(data_dir)); };
}

}  // namespace korvel::backup
